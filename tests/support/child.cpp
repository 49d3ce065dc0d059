#include "child.hpp"

#include "check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

// Tells the parent, through `report`, errno and which step of starting failed.
[[noreturn]] void die(int report, const char* step) {
    const int e = errno;
    char message[sizeof e + 64];
    std::memcpy(message, &e, sizeof e);
    const std::size_t n = std::min(std::strlen(step), sizeof message - sizeof e);
    std::copy_n(step, n, message + sizeof e);
    [[maybe_unused]] const ssize_t told = ::write(report, message, sizeof e + n);
    ::_exit(127);
}

// Sets `signal` as the child is to find it; blocking also adds it to `mask`.
void dispose(int signal, Disposition d, sigset_t& mask) {
    struct sigaction sa {};
    sa.sa_handler = d == Disposition::ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(signal, &sa, nullptr);
    if (d == Disposition::blocked) {
        ::sigaddset(&mask, signal);
    }
}

void limit(int resource, const std::optional<rlim_t>& to, int report, const char* step) {
    if (to) {
        const rlimit r{*to, *to};
        if (::setrlimit(resource, &r) != 0) {
            die(report, step);
        }
    }
}

// Child side of the fork: only async-signal-safe calls from here to exec.
// `streams` are the descriptors for 0, 1 and 2, -1 for one left closed.
[[noreturn]] void becomeProgram(const Options& o, const char* file, char* const* argv, char* const* envp,
                                std::array<int, 3> streams, int report) {
    // Move every descriptor out of the way of 0-2 before placing them.
    for (int& fd : streams) {
        if (fd >= 0 && (fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 10)) < 0) {
            die(report, "fcntl F_DUPFD_CLOEXEC");
        }
    }
    for (int fd = 0; fd < 3; ++fd) {
        const int from = streams.at(static_cast<std::size_t>(fd));
        if (from < 0) {
            ::close(fd);
        } else if (::dup2(from, fd) < 0) {
            die(report, "dup2 onto a standard stream");
        }
    }
    // A group of its own, so that a deadline ends whatever it started too.
    if (::setpgid(0, 0) != 0) {
        die(report, "setpgid");
    }
    sigset_t mask;
    ::sigemptyset(&mask);
    dispose(SIGPIPE, o.sigpipe, mask);
    dispose(SIGXFSZ, o.sigxfsz, mask);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A child killed by a signal leaves no core file behind.
    limit(RLIMIT_CORE, 0, report, "setrlimit RLIMIT_CORE");
    limit(RLIMIT_AS, o.addressSpace, report, "setrlimit RLIMIT_AS");
    limit(RLIMIT_FSIZE, o.fileSize, report, "setrlimit RLIMIT_FSIZE");
    if (::chdir(o.cwd.c_str()) != 0) {
        die(report, "chdir to the working directory");
    }
    if (o.unprivileged && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            die(report, "becoming nobody");
        }
    }
    ::execve(file, argv, envp);
    die(report, "execve");
}

// What the child executes: `file`, which argv[0] names, found on PATH where
// it names no directory.
struct Command {
    std::filesystem::path file;
    std::vector<std::string> argv;
};

// In a cross build, the emulator that runs the target's programs here, and
// its options; empty where they run natively.
const std::vector<std::string>& emulator() {
    static const std::vector<std::string> words{
#ifdef INPUT_ECHO_EMULATOR
        INPUT_ECHO_EMULATOR
#endif
    };
    return words;
}

// The wrapper, the emulator, the program and its arguments.
Command command(const Options& o) {
    Command c;
    c.argv = o.wrapper;
    c.argv.insert(c.argv.end(), emulator().begin(), emulator().end());
    c.argv.push_back(o.exe.string());
    c.argv.insert(c.argv.end(), o.args.begin(), o.args.end());
    c.file = onPath(c.argv.front());
    if (c.file.empty()) {
        c.file = c.argv.front();  // execve tells why not
    }
    return c;
}

// The clock's whole seconds. glibc's time() reads the coarse clock, up to a
// tick behind the precise one that musl's reads: a child's stamp lies between
// the coarse clock before it started and the precise one after it ended.
std::time_t seconds(clockid_t clock) {
    timespec now{};
    check(::clock_gettime(clock, &now) == 0, "clock_gettime");
    return now.tv_sec;
}

}  // namespace

void PrintTo(const End& end, std::ostream* os) {
    if (end.signal == 0) {
        *os << "exit status " << end.status;
    } else {
        *os << "killed by signal " << end.signal << " (" << ::strsignal(end.signal) << ")";
    }
}

std::string Outcome::describe() const {
    std::ostringstream s;
    PrintTo(end, &s);
    s << (overran ? " by the fixture at the deadline" : "") << " after " << cpu.count() << " us of CPU; " << out.size()
      << " bytes on stdout; stderr: \"" << err.substr(0, 400) << "\"";
    return s.str();
}

Child::Child(const Options& o) {
    auto c = command(o);
    auto argv = pointers(c.argv);
    std::vector<std::string> env = o.env;
    auto envp = pointers(env);

    int report[2] = {-1, -1};
    check(::pipe2(report, O_CLOEXEC) == 0, "pipe2");
    Fd reportFrom{report[0]};
    Fd reportTo{report[1]};
    Ends out = o.out.ends(o.cwd);
    Ends err = o.err.ends(o.cwd);
    Ends in = o.in.ends(o.cwd);

    // Not in the initializer list: the clock is read, and the child started,
    // only once every stream is ready.
    // NOLINTBEGIN(cppcoreguidelines-prefer-member-initializer)
    started_ = seconds(CLOCK_REALTIME_COARSE);
    pid_ = ::fork();
    // NOLINTEND(cppcoreguidelines-prefer-member-initializer)
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        becomeProgram(o, c.file.c_str(), argv.data(), envp.data(), {in.child.get(), out.child.get(), err.child.get()},
                      reportTo.get());
    }
    // The child's group is made here too, so that it is there before anything
    // here can kill it, whichever of the two runs first; once the child has
    // started the program this fails, and the child's own call has made it.
    (void)::setpgid(pid_, pid_);
    pidfd_ = Fd{static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0))};
    if (pidfd_.get() < 0) {
        const int e = errno;
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        errno = e;
        fail("pidfd_open");
    }
    if (o.deadline) {
        deadline_ = std::chrono::steady_clock::now() + *o.deadline;
    }
    for (auto* fd : {&reportTo, &in.child, &out.child, &err.child}) {
        fd->reset();
    }
    outSeen_ = out.mine.get() >= 0;
    (out.later ? outLater_ : out_) = std::move(out.mine);
    (err.later ? errLater_ : err_) = std::move(err.mine);
    inLater_ = std::move(in.mine);
    for (auto* held : {&in.held, &out.held, &err.held}) {
        if (held->get() >= 0) {
            held_.push_back(std::move(*held));
        }
    }

    // The report pipe closes at exec; anything read from it is a failure.
    int e = 0;
    if (::read(reportFrom.get(), &e, sizeof e) == sizeof e) {
        const std::string step = readToEnd(reportFrom.get());
        finish();
        errno = e;
        fail("starting " + c.argv.front() + " in " + o.cwd.string() + ": " + step);
    }
}

Child::~Child() {
    if (!finished_) {
        ::kill(-pid_, SIGKILL);
        try {
            finish();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reaping a child: " << e.what();
        }
    }
}

int Child::msLeft() const {
    if (!deadline_) {
        return -1;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void Child::kill() const {
    ::kill(-pid_, SIGKILL);
}

Fd Child::openToWrite(const std::filesystem::path& fifo) const {
    constexpr int pauseMs = 10;
    for (;;) {
        Fd fd{::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
        if (fd.get() >= 0 || errno != ENXIO) {
            check(fd.get() >= 0, "open " + fifo.string());
            return fd;
        }
        // No reader yet.
        const int left = msLeft();
        pollfd ended{pidfd_.get(), POLLIN, 0};
        if (left == 0 || ::poll(&ended, 1, left < 0 ? pauseMs : std::min(left, pauseMs)) > 0) {
            return Fd{};
        }
    }
}

bool Child::feed(int fd, std::string_view bytes) const {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd room{fd, POLLOUT, 0};
            if (::poll(&room, 1, msLeft()) == 0) {
                return false;
            }
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool Child::awaitEnd(const std::array<Piece, 2>& takes, std::size_t readSize) {
    std::vector<char> chunk(readSize);
    std::array<pollfd, 3> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}}};
    bool overran = false;
    // A descriptor is taken out of the poll (-1) once it has ended.
    while (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; })) {
        // Once the child has ended, what its streams hold is all it wrote: it
        // is read without waiting, also where a stray writer keeps one open.
        const bool ended = fds[2].fd < 0;
        const int ready = ::poll(fds.data(), fds.size(), ended ? 0 : overran ? -1 : msLeft());
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        if (ready == 0 && ended) {
            break;
        }
        if (ready == 0) {
            overran = true;
            ::kill(-pid_, SIGKILL);
            continue;
        }
        if (fds[2].revents != 0) {
            fds[2].fd = -1;  // ended, not yet reaped: its group can't be another's while it is killed
        }
        for (std::size_t i = 0; i < takes.size(); ++i) {
            if (fds.at(i).fd < 0 || fds.at(i).revents == 0) {
                continue;
            }
            const ssize_t n = ::read(fds.at(i).fd, chunk.data(), chunk.size());
            if (n > 0) {
                takes.at(i)({chunk.data(), static_cast<std::size_t>(n)});
            } else if (n == 0 || errno != EINTR) {
                // A terminal's other end reads EIO once the child's end is
                // closed, and all it held was read: its end of file.
                check(n == 0 || errno == EIO, "read");
                fds.at(i).fd = -1;
            }
        }
    }
    return overran;
}

Outcome Child::finish(const std::function<void(std::string_view)>& onOut, std::size_t readSize) {
    Outcome result;
    const Piece toOut = onOut ? onOut : Piece([&](std::string_view got) { result.out.append(got); });
    const Piece toErr = [&](std::string_view got) { result.err.append(got); };
    result.overran = awaitEnd({toOut, toErr}, readSize);
    out_.reset();
    err_.reset();
    int status = 0;
    rusage usage{};
    while (::wait4(pid_, &status, 0, &usage) < 0) {
        check(errno == EINTR, "wait4");
    }
    result.ended = seconds(CLOCK_REALTIME);
    result.started = started_;
    result.end = WIFSIGNALED(status) ? killedBy(WTERMSIG(status)) : exits(WEXITSTATUS(status));
    result.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    held_.clear();
    // The child is gone: what is left is all there is, and a stray writer is not waited for.
    for (const auto* later : {&outLater_, &errLater_, &inLater_}) {
        if (later->get() >= 0) {
            setNonBlocking(later->get());
        }
    }
    readLater(outLater_.get(), toOut, readSize);
    readLater(errLater_.get(), toErr, readSize);
    readLater(
        inLater_.get(), [&](std::string_view left) { result.in.append(left); }, readSize);
    outLater_.reset();
    errLater_.reset();
    inLater_.reset();
    result.outSeen = outSeen_;
    finished_ = true;
    return result;
}

Outcome run(const Options& options) {
    return Child(options).finish();
}

}  // namespace test
