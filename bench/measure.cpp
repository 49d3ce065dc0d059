// Times commands side by side: each round runs every command `reps` times in
// turn, with standard output sent to a pipe (drained by a thread here), to
// /dev/null or to a regular file. Prints, per command, the median wall time of
// each round and the largest peak resident set seen, one line per round:
//   round <r> <name> <median-ns> <maxrss-KiB>
//
// measure ROUNDS REPS SINK DIR NAME=COMMAND...   (COMMAND split on blanks)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Command {
    std::string name;
    std::vector<std::string> args;
};

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(2);
}

// Runs one command with standard output on `out`; returns wall nanoseconds.
long long runOnce(const Command& c, const std::string& dir, int out, long& maxrss) {
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
        die("spawn " + c.args[0]);
    }
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
        die("wait4");
    }
    const auto stop = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&fa);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "%s failed (status %d)\n", c.name.c_str(), status);
        std::exit(2);
    }
    maxrss = std::max(maxrss, ru.ru_maxrss);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count();
}

// A whole number of at least 1, or the end of the run.
int count(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || n < 1 || n > 1000000) {
        (void)std::fprintf(stderr, "measure: not a count: %s\n", text);
        std::exit(2);
    }
    return static_cast<int>(n);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        (void)std::fprintf(stderr, "usage: measure ROUNDS REPS pipe|null|file DIR NAME=COMMAND...\n");
        return 2;
    }
    const int rounds = count(argv[1]);
    const int reps = count(argv[2]);
    const std::string sink = argv[3];
    const std::string dir = argv[4];
    std::vector<Command> commands;
    for (int i = 5; i < argc; ++i) {
        const std::string named = argv[i];
        const auto eq = named.find('=');
        Command c{named.substr(0, eq), {}};
        std::istringstream words(named.substr(eq + 1));
        for (std::string w; words >> w;) {
            c.args.push_back(w);
        }
        commands.push_back(c);
    }

    int out = -1;
    int pipeRead = -1;
    std::thread drain;
    if (sink == "pipe") {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            die("pipe");
        }
        pipeRead = ends[0];
        out = ends[1];
        drain = std::thread([pipeRead] {
            std::vector<char> chunk(1 << 17);
            while (read(pipeRead, chunk.data(), chunk.size()) > 0) {
            }
        });
    } else if (sink == "null") {
        out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else {
        out = open((dir + "/../out.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (out < 0) {
        die("open sink");
    }

    for (int r = 0; r < rounds; ++r) {
        std::vector<std::vector<long long>> times(commands.size());
        std::vector<long> rss(commands.size(), 0);
        for (int k = 0; k < reps; ++k) {
            // Rotating the order keeps any one command from always running
            // right after another one's cache misses.
            for (std::size_t j = 0; j < commands.size(); ++j) {
                const std::size_t i = (j + static_cast<std::size_t>(k + r)) % commands.size();
                if (sink == "file" && (ftruncate(out, 0) != 0 || lseek(out, 0, SEEK_SET) != 0)) {
                    die("truncate");
                }
                times[i].push_back(runOnce(commands[i], dir, out, rss[i]));
            }
        }
        for (std::size_t i = 0; i < commands.size(); ++i) {
            auto& t = times[i];
            std::nth_element(t.begin(), t.begin() + static_cast<long>(t.size() / 2), t.end());
            if (std::printf("round %d %s %lld %ld\n", r, commands[i].name.c_str(), t[t.size() / 2], rss[i]) < 0) {
                die("printf");
            }
        }
        if (std::fflush(stdout) != 0) {
            die("fflush");
        }
    }
    close(out);
    if (drain.joinable()) {
        drain.join();
    }
    if (pipeRead >= 0) {
        close(pipeRead);
    }
    return 0;
}
