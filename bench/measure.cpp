// Times commands side by side: each round runs every command `reps` times in
// turn, with standard output sent to /dev/null, to a regular file, or into a
// pipe read by a second process (a drain that reads as fast as it can, or a
// reader command), and prints one line per run:
//   run <round> <rep> <name> <wall-ns> <cpu-ns> <reader-cpu-ns> <maxrss-KiB>
// Wall time runs from the start of the command to the end of both processes;
// CPU time is user + system, of the command and of the reader (0 with no
// reader); the resident set is the command's.
//
// measure ROUNDS REPS SINK DIR NAME=COMMAND...   (COMMAND split on blanks)
// SINK: null | file=PATH | pipe (drained) | pipe=READER (READER split on blanks;
//   what the reader itself prints is discarded)
// measure --drain   reads standard input to its end and discards it
// measure --touch BYTES   maps BYTES of fresh memory and populates them: the
//   least that holding an input of that size costs

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Args = std::vector<std::string>;

struct Command {
    std::string name;
    Args args;
};

[[noreturn]] void die(const std::string& what) {
    std::perror(what.c_str());
    std::exit(2);
}

Args words(const std::string& text) {
    Args out;
    std::istringstream in(text);
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

long long nanos(const timeval& t) {
    return (static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec) * 1000;
}

// Starts `args` in `dir` with standard input on `in` and output on `out`
// (-1 leaves a stream as it is).
pid_t start(const Args& args, const std::string& dir, int in, int out) {
    Args copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) {
        posix_spawn_file_actions_adddup2(&fa, in, 0);
    }
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&fa, out, 1);
    }
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    pid_t pid = 0;
    // posix_spawnp returns its error instead of setting errno.
    if (const int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ); e != 0) {
        errno = e;
        die("spawn " + args[0]);
    }
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Waits for `pid`; a failed command ends the run. Returns its CPU nanoseconds.
long long reap(pid_t pid, const std::string& name, long& maxrss) {
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) {
        die("wait4");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        (void)std::fprintf(stderr, "measure: %s failed (status %d)\n", name.c_str(), status);
        std::exit(2);
    }
    maxrss = ru.ru_maxrss;
    return nanos(ru.ru_utime) + nanos(ru.ru_stime);
}

struct Sink {
    int out = -1;  // the command's standard output, when it is no pipe
    bool truncate = false;
    Args reader;         // empty: no pipe
    int readerOut = -1;  // the reader's standard output: /dev/null, off the table
};

struct Times {
    long long wall = 0;
    long long cpu = 0;
    long long readerCpu = 0;
    long maxrss = 0;
};

Times runOnce(const Command& c, const std::string& dir, const Sink& sink) {
    if (sink.truncate && (ftruncate(sink.out, 0) != 0 || lseek(sink.out, 0, SEEK_SET) != 0)) {
        die("truncate");
    }
    Times t;
    const auto begin = std::chrono::steady_clock::now();
    if (sink.reader.empty()) {
        t.cpu = reap(start(c.args, dir, -1, sink.out), c.name, t.maxrss);
    } else {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            die("pipe");
        }
        const pid_t reader = start(sink.reader, dir, ends[0], sink.readerOut);
        const pid_t writer = start(c.args, dir, -1, ends[1]);
        close(ends[0]);
        close(ends[1]);
        long readerRss = 0;
        t.cpu = reap(writer, c.name, t.maxrss);
        t.readerCpu = reap(reader, sink.reader[0], readerRss);
    }
    const auto end = std::chrono::steady_clock::now();
    t.wall = std::chrono::duration_cast<std::chrono::nanoseconds>(end - begin).count();
    return t;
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

int drain() {
    std::vector<char> chunk(std::size_t{1} << 17);
    ssize_t n = 0;
    while ((n = read(0, chunk.data(), chunk.size())) > 0) {
    }
    return n == 0 ? 0 : 1;
}

int touch(const char* text) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(text, &end, 10);
    if (end == text || *end != '\0' || n == 0) {
        (void)std::fprintf(stderr, "measure: not a size: %s\n", text);
        return 2;
    }
    const auto size = static_cast<std::size_t>(n);
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p != MAP_FAILED && madvise(p, size, MADV_POPULATE_WRITE) == 0 ? 0 : 1;
}

Sink openSink(const std::string& sink) {
    Sink s;
    if (sink == "null") {
        s.out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    } else if (sink.starts_with("file=")) {
        s.out = open(sink.substr(5).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        s.truncate = true;
    } else if (sink == "pipe") {
        // The drain is this program again, started by its own path.
        std::vector<char> self(4096);
        const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
        if (n <= 0) {
            die("readlink /proc/self/exe");
        }
        s.reader = {std::string(self.data(), static_cast<std::size_t>(n)), "--drain"};
    } else if (sink.starts_with("pipe=")) {
        s.reader = words(sink.substr(5));
    } else {
        (void)std::fprintf(stderr, "measure: not a sink: %s\n", sink.c_str());
        std::exit(2);
    }
    if (!s.reader.empty()) {
        s.readerOut = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    if (s.reader.empty() ? s.out < 0 : s.readerOut < 0) {
        die("open sink");
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--drain") {
        return drain();
    }
    if (argc == 3 && std::string(argv[1]) == "--touch") {
        return touch(argv[2]);
    }
    if (argc < 6) {
        (void)std::fprintf(stderr, "usage: measure ROUNDS REPS null|file=PATH|pipe|pipe=READER DIR NAME=COMMAND...\n");
        return 2;
    }
    const int rounds = count(argv[1]);
    const int reps = count(argv[2]);
    const Sink sink = openSink(argv[3]);
    const std::string dir = argv[4];
    std::vector<Command> commands;
    for (int i = 5; i < argc; ++i) {
        const std::string named = argv[i];
        const auto eq = named.find('=');
        commands.push_back({named.substr(0, eq), words(named.substr(eq + 1))});
    }

    const std::size_t n = commands.size();
    for (int r = 0; r < rounds; ++r) {
        // Each round steps through the commands by another stride, so that no
        // command always runs right after the same one (a run just after one
        // that freed much memory finds it ready, on this kind of machine).
        std::size_t stride = 1 + static_cast<std::size_t>(r) % std::max<std::size_t>(n - 1, 1);
        while (std::gcd(stride, n) != 1) {
            --stride;
        }
        for (int k = 0; k < reps; ++k) {
            // Rotating the start keeps any one command from always running first.
            for (std::size_t j = 0; j < n; ++j) {
                const std::size_t i = (static_cast<std::size_t>(k + r) + j * stride) % n;
                const Times t = runOnce(commands[i], dir, sink);
                if (std::printf("run %d %d %s %lld %lld %lld %ld\n", r, k, commands[i].name.c_str(), t.wall, t.cpu,
                                t.readerCpu, t.maxrss) < 0) {
                    die("printf");
                }
            }
        }
        if (std::fflush(stdout) != 0) {
            die("fflush");
        }
    }
    for (const int fd : {sink.out, sink.readerOut}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    return 0;
}
