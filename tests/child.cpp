#include "child.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

[[noreturn]] void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

[[noreturn]] void die(int report, int step) {
    const int e[2] = {step, errno};
    [[maybe_unused]] const ssize_t told = ::write(report, e, sizeof e);
    ::_exit(127);
}

// Child side of the fork: only async-signal-safe calls from here to exec.
[[noreturn]] void becomeProgram(const Options& o, int exeFd, char* const* argv, char* const* envp, int inFd, int outFd,
                                int errFd, int report) {
    // Move every descriptor out of the way of 0-2 before placing them.
    const int in = inFd >= 0 ? ::fcntl(inFd, F_DUPFD_CLOEXEC, 10) : -1;
    const int out = outFd >= 0 ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 10) : -1;
    const int err = errFd >= 0 ? ::fcntl(errFd, F_DUPFD_CLOEXEC, 10) : -1;
    const std::array<int, 3> wanted{in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        const int from = wanted.at(static_cast<std::size_t>(fd));
        if (from >= 0) {
            if (::dup2(from, fd) < 0) {
                die(report, 1);
            }
        } else {
            ::close(fd);
        }
    }
    struct sigaction sa {};
    sa.sa_handler = o.sigpipe == Sigpipe::ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = o.ignoreSigxfsz ? SIG_IGN : SIG_DFL;
    ::sigaction(SIGXFSZ, &sa, nullptr);
    sigset_t mask;
    ::sigemptyset(&mask);
    if (o.sigpipe == Sigpipe::blocked) {
        ::sigaddset(&mask, SIGPIPE);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (o.addressSpace) {
        const rlimit r{*o.addressSpace, *o.addressSpace};
        if (::setrlimit(RLIMIT_AS, &r) != 0) {
            die(report, 2);
        }
    }
    if (o.fileSize) {
        const rlimit r{*o.fileSize, *o.fileSize};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
            die(report, 3);
        }
    }
    if (::chdir(o.cwd.c_str()) != 0) {
        die(report, 4);
    }
    if (o.unprivileged && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            die(report, 5);
        }
    }
    ::fexecve(exeFd, argv, envp);
    die(report, 6);
}

}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/input-echo-test.XXXXXX";
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    // Searchable by anyone, so that a child that has given up root can work here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

bool Outcome::exited(int code) const {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

bool Outcome::killedBy(int signal) const {
    return WIFSIGNALED(status) && WTERMSIG(status) == signal;
}

std::string Outcome::describe() const {
    std::ostringstream s;
    if (WIFEXITED(status)) {
        s << "exit status " << WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        s << "killed by signal " << WTERMSIG(status) << " (" << ::strsignal(WTERMSIG(status)) << ")";
    } else {
        s << "wait status " << status;
    }
    s << "; " << out.size() << " bytes on stdout; stderr: \"" << err.substr(0, 400) << "\"";
    return s.str();
}

Child::Child(const Options& o) {
    std::vector<std::string> args = o.wrapper;
    const auto exe = o.exe.empty() ? program() : o.exe;
    args.push_back(o.wrapper.empty() ? "input-echo" : exe.string());
    args.insert(args.end(), o.args.begin(), o.args.end());
    std::vector<std::string> env = o.env;
    auto argv = pointers(args);
    auto envp = pointers(env);

    // The program is opened here and started from the descriptor, so that a
    // child running as "nobody" needs no right to search the build's path.
    const auto image = o.wrapper.empty() ? exe : onPath(o.wrapper.front());
    const int exeFd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    check(exeFd >= 0, "open " + image.string());

    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int report[2] = {-1, -1};
    check(::pipe2(report, O_CLOEXEC) == 0, "pipe2");
    if (o.out == Stream::capture && o.outOnSocket) {
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, outPipe) == 0, "socketpair");
    } else if (o.out == Stream::capture) {
        check(::pipe2(outPipe, O_CLOEXEC) == 0, "pipe2");
    }
    if (o.err == Stream::capture) {
        check(::pipe2(errPipe, O_CLOEXEC) == 0, "pipe2");
    }
    const int childOut = o.out == Stream::capture ? outPipe[1] : o.out;
    const int errFd = o.err == Stream::capture ? errPipe[1] : o.err;
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    check(nullFd >= 0, "open /dev/null");
    const int inFd = o.in == Stream::null ? nullFd : o.in;

    pid_ = ::fork();
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        becomeProgram(o, exeFd, argv.data(), envp.data(), inFd, childOut, errFd, report[1]);
    }
    ::close(exeFd);
    ::close(nullFd);
    ::close(report[1]);
    if (o.out == Stream::capture) {
        ::close(outPipe[1]);
    }
    if (o.err == Stream::capture) {
        ::close(errPipe[1]);
    }
    out_ = outPipe[0];
    err_ = errPipe[0];

    int failure[2] = {0, 0};
    const ssize_t n = ::read(report[0], failure, sizeof failure);
    ::close(report[0]);
    if (n > 0) {
        errno = failure[1];
        finish();
        fail("starting the child failed at step " + std::to_string(failure[0]));
    }
}

Child::~Child() {
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        try {
            finish();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reaping a child: " << e.what();
        }
    }
}

Outcome Child::finish(const std::function<void(std::string_view)>& onOut) {
    Outcome result;
    std::vector<char> chunk(1 << 20);
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (auto& p : fds) {
            if (p.fd < 0 || p.revents == 0) {
                continue;
            }
            const ssize_t n = ::read(p.fd, chunk.data(), chunk.size());
            if (n > 0) {
                const std::string_view got(chunk.data(), static_cast<std::size_t>(n));
                if (&p == &fds[1]) {
                    result.err.append(got);
                } else if (onOut) {
                    onOut(got);
                } else {
                    result.out.append(got);
                }
            } else if (n == 0 || errno != EINTR) {
                ::close(p.fd);
                p.fd = -1;
            }
        }
    }
    out_ = err_ = -1;
    while (::waitpid(pid_, &result.status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    finished_ = true;
    return result;
}

Outcome run(const Options& options) {
    return Child(options).finish();
}

Traced runInjected(Options options, const std::string& inject, const std::vector<std::string>& filter) {
    const auto strace = onPath("strace");
    if (strace.empty()) {
        throw std::runtime_error("strace is not on PATH; install it to run these tests");
    }
    TempDir logDir;
    const auto log = logDir.path() / "trace";
    options.wrapper = {strace.string(), "--quiet=attach,exit,path-resolution,personality", "-o", log.string()};
    options.wrapper.insert(options.wrapper.end(), filter.begin(), filter.end());
    options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + inject});
    // LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    options.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return {run(options), contents(log)};
}

std::string contents(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

std::string drain(int fd) {
    std::string got;
    std::vector<char> chunk(1 << 16);
    for (ssize_t n = 0; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

std::filesystem::path program() {
    // INPUT_ECHO_PROGRAM in the environment runs the tests against another
    // copy of the program, such as an installed or packaged one.
    const char* other = std::getenv("INPUT_ECHO_PROGRAM");
    return other != nullptr && *other != '\0' ? other : INPUT_ECHO_PROGRAM;
}

std::filesystem::path onPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace test
