#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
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

std::filesystem::path tmpDir() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

void setNonBlocking(int fd) {
    check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
}

using Piece = std::function<void(std::string_view)>;

// Reads what `fd` holds, once nothing writes to it any more: to end of file,
// or until a non-blocking descriptor has nothing left.
void readLater(int fd, const Piece& take, std::size_t readSize) {
    if (fd < 0) {
        return;
    }
    std::vector<char> chunk(readSize);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            take({chunk.data(), static_cast<std::size_t>(n)});
        } else if (n == 0 || errno == EAGAIN) {
            return;
        } else {
            check(errno == EINTR, "read");
        }
    }
}

// Everything read from `fd`, which nothing writes to any more.
std::string readToEnd(int fd) {
    std::string got;
    readLater(
        fd, [&](std::string_view piece) { got.append(piece); }, std::size_t{1} << 16);
    return got;
}

// What the child executes: `file`, which argv[0] names, found on PATH where
// it names no directory.
struct Command {
    std::filesystem::path file;
    std::vector<std::string> argv;
};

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

constexpr std::size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

std::string stamp(std::time_t t, int offsetMinutes) {
    const std::time_t shifted = t + offsetMinutes * 60L;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm) == 0) {
        return "(no time)";
    }
    return text;
}

// Standard error holds `want.message` stamped as Expected says, or nothing
// when the message is empty.
void expectLine(const Outcome& got, const Expected& want) {
    if (want.message.empty()) {
        EXPECT_EQ(got.err, "");
        return;
    }
    ASSERT_EQ(got.err.size(), stampLength + want.message.size() + 1) << got.err;
    EXPECT_EQ(got.err.substr(stampLength), want.message + "\n");
    bool matched = false;
    for (std::time_t t = got.started; t <= got.ended && !matched; ++t) {
        matched = got.err.compare(0, stampLength, stamp(t, want.offsetMinutes)) == 0;
    }
    EXPECT_TRUE(matched) << "stamp " << got.err.substr(0, stampLength) << "is not local time at offset "
                         << want.offsetMinutes << " min between " << stamp(got.started, want.offsetMinutes) << "and "
                         << stamp(got.ended, want.offsetMinutes);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void Fd::reset() {
    if (fd_ >= 0) {
        ::close(std::exchange(fd_, -1));
    }
}

TempDir::TempDir() {
    std::string pattern = (tmpDir() / "input-echo-test.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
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

std::filesystem::path TempDir::sparse(const std::string& name, std::uint64_t size) const {
    auto file = write(name, "");
    std::filesystem::resize_file(file, size);
    return file;
}

std::filesystem::path TempDir::copyOfProgram(const std::string& name) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::filesystem::copy_file(program(), file);
    using std::filesystem::perms;
    std::filesystem::permissions(
        file, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    return file;
}

std::string TempDir::read(const std::string& name) const {
    const auto file = path_ / name;
    const Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    check(fd.get() >= 0, "open " + file.string());
    return readToEnd(fd.get());
}

namespace {

// A new pipe, its write end the child's and its read end the test's.
Ends pipeEnds() {
    int fds[2] = {-1, -1};
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    return {.child = Fd{fds[1]}, .mine = Fd{fds[0]}};
}

Ends withMode(Ends e, Stream::Mode mode) {
    if (mode == Stream::Mode::nonBlocking) {
        setNonBlocking(e.child.get());
    }
    return e;
}

}  // namespace

Stream Stream::pipe(Mode mode) {
    return {[mode](const std::filesystem::path&) { return withMode(pipeEnds(), mode); }};
}

Stream Stream::pipeReadLater() {
    return {[](const std::filesystem::path&) {
        Ends e = pipeEnds();
        check(::fcntl(e.child.get(), F_SETPIPE_SZ, pipeMaxSize()) > 0, "fcntl F_SETPIPE_SZ");
        e.later = true;
        return e;
    }};
}

Stream Stream::socket(Mode mode) {
    return {[mode](const std::filesystem::path&) {
        int fds[2] = {-1, -1};
        check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        return withMode({.child = Fd{fds[1]}, .mine = Fd{fds[0]}}, mode);
    }};
}

Stream Stream::messages(int type) {
    return {[type](const std::filesystem::path&) {
        int fds[2] = {-1, -1};
        check(::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
        // Read once the child is gone, to the last message and no further: a
        // datagram socket tells no end when its peer closes.
        Ends e{.child = Fd{fds[1]}, .mine = Fd{fds[0]}, .later = true};
        setNonBlocking(e.mine.get());
        return e;
    }};
}

Stream Stream::file() {
    return {[](const std::filesystem::path&) {
        std::string path = (tmpDir() / "input-echo-out.XXXXXX").string();
        Fd mine{::mkostemp(path.data(), O_CLOEXEC)};
        check(mine.get() >= 0, "mkostemp");
        // Opened again, so that the child's writes leave the test's offset at the start.
        Fd child{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        check(child.get() >= 0, "open " + path);
        ::unlink(path.c_str());
        return Ends{.child = std::move(child), .mine = std::move(mine), .later = true};
    }};
}

Stream Stream::brokenPipe() {
    return {[](const std::filesystem::path&) {
        Ends e = pipeEnds();
        e.mine.reset();
        return e;
    }};
}

Stream Stream::readEnd(std::string waiting, bool fifo) {
    return {[waiting = std::move(waiting), fifo](const std::filesystem::path& cwd) {
        Ends e;
        if (!fifo) {
            Ends pipe = pipeEnds();
            e.child = std::move(pipe.mine);
            e.held = std::move(pipe.child);
        } else {
            // Opened for reading without waiting for a writer, then made
            // blocking again, as a reader that opened it first would have it.
            const auto path = cwd / "fifo";
            check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo " + path.string());
            e.child = Fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            check(e.child.get() >= 0, "open " + path.string());
            e.held = Fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
            check(e.held.get() >= 0, "open " + path.string());
            check(::fcntl(e.child.get(), F_SETFL, 0) == 0, "fcntl F_SETFL");
        }
        check(::fcntl(e.held.get(), F_SETPIPE_SZ, pipeMaxSize()) >= static_cast<int>(waiting.size()),
              "fcntl F_SETPIPE_SZ");
        check(::write(e.held.get(), waiting.data(), waiting.size()) == static_cast<ssize_t>(waiting.size()),
              "write into the pipe");
        e.mine = Fd{::fcntl(e.child.get(), F_DUPFD_CLOEXEC, 3)};
        check(e.mine.get() >= 0, "fcntl F_DUPFD_CLOEXEC");
        e.later = true;
        return e;
    }};
}

Stream Stream::eventCounter(std::uint64_t count) {
    return {[count](const std::filesystem::path&) {
        Fd child{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
        check(child.get() >= 0, "eventfd");
        check(::write(child.get(), &count, sizeof count) == sizeof count, "write to the eventfd");
        Fd mine{::fcntl(child.get(), F_DUPFD_CLOEXEC, 3)};
        check(mine.get() >= 0, "fcntl F_DUPFD_CLOEXEC");
        return Ends{.child = std::move(child), .mine = std::move(mine), .later = true};
    }};
}

Stream Stream::opened(std::string path, int flags) {
    return {[path = std::move(path), flags](const std::filesystem::path& cwd) {
        const auto at = cwd / path;
        Ends e{.child = Fd{::open(at.c_str(), flags | O_CLOEXEC, 0600)}};
        check(e.child.get() >= 0, "open " + at.string());
        struct stat st {};
        check(::fstat(e.child.get(), &st) == 0, "fstat " + at.string());
        if (S_ISREG(st.st_mode)) {
            e.mine = Fd{::open(at.c_str(), O_RDONLY | O_CLOEXEC)};
            check(e.mine.get() >= 0, "open " + at.string() + " to read it back");
            e.later = true;
        }
        return e;
    }};
}

Stream Stream::closed() {
    return {[](const std::filesystem::path&) { return Ends{}; }};
}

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

void expect(const Outcome& got, const Expected& want) {
    EXPECT_FALSE(got.overran) << "killed at the deadline: " << got.describe();
    EXPECT_EQ(got.end, want.end) << got.describe();
    if (got.outSeen) {
        EXPECT_EQ(got.out.size(), want.out.size()) << "bytes on standard output";
        const auto first = std::mismatch(got.out.begin(), got.out.end(), want.out.begin(), want.out.end()).first;
        EXPECT_TRUE(got.out == want.out) << "standard output differs from the expected bytes at offset "
                                         << first - got.out.begin();
    } else {
        EXPECT_EQ(want.out, "") << "the row expects bytes on a standard output that can't be read back";
    }
    expectLine(got, want);
}

Expected failsWith(std::string message, std::string out) {
    return {.out = std::move(out), .message = std::move(message), .end = exits(1)};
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
    started_ = std::time(nullptr);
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

bool Child::awaitEnd(const std::array<Piece, 2>& takes, std::size_t readSize) {
    std::vector<char> chunk(readSize);
    std::array<pollfd, 3> fds{{{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}, {pidfd_.get(), POLLIN, 0}}};
    bool overran = false;
    // A descriptor is taken out of the poll (-1) once it has ended.
    while (std::any_of(fds.begin(), fds.end(), [](const pollfd& p) { return p.fd >= 0; })) {
        int timeout = -1;
        if (deadline_ && !overran) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0) {
            check(errno == EINTR, "poll");
            continue;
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
                check(n == 0, "read");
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
    result.ended = std::time(nullptr);
    result.started = started_;
    result.end = WIFSIGNALED(status) ? killedBy(WTERMSIG(status)) : exits(WEXITSTATUS(status));
    result.cpu = std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    held_.clear();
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

bool Call::is(std::string_view callName, std::string_view argsStart) const {
    return name == callName && args.starts_with(argsStart);
}

std::string straceNames(const std::string& name) {
    if (name == "poll") {
        return "?poll,ppoll";
    }
    if (name == "openat") {
        return "?open,openat";
    }
    return name;
}

Trace::Trace(std::string strace) : text(std::move(strace)) {
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Signals and the end ("--- SIGPIPE", "+++ exited with 1 +++") are not
        // calls. A call's arguments end at the last ')' that strace follows
        // with blanks and "= ".
        const auto open = line.find('(');
        auto close = line.size();
        std::size_t result = std::string::npos;
        while (result == std::string::npos && (close = line.rfind(')', close - 1)) != std::string::npos &&
               close > open) {
            const auto equals = line.find_first_not_of(' ', close + 1);
            if (equals != std::string::npos && line.compare(equals, 2, "= ") == 0) {
                result = equals + 2;
            }
        }
        if (line.starts_with("---") || line.starts_with("+++") || open == std::string::npos ||
            result == std::string::npos) {
            continue;
        }
        Call call{line.substr(0, open), line.substr(open + 1, close - open - 1), line.substr(result)};
        if (call.name == "ppoll") {
            call.name = "poll";
        } else if (call.name == "open") {
            call.name = "openat";
            call.args = "AT_FDCWD, " + call.args;
        }
        calls.push_back(std::move(call));
    }
}

std::vector<Call> Trace::of(std::string_view name, std::string_view argsStart) const {
    std::vector<Call> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const Call& c) { return c.is(name, argsStart); });
    return found;
}

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// Whether this system holds a program to the RLIMIT_AS it sets: a child of
// the test limits itself to 128 MiB and maps 256 MiB. Empty when the map
// fails, as the kernel makes it; otherwise why not.
std::string addressSpaceUnlimited() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit r{128 << 20, 128 << 20};
        if (::setrlimit(RLIMIT_AS, &r) != 0) {
            ::_exit(2);
        }
        void* p = ::mmap(nullptr, 256 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ::_exit(p == MAP_FAILED ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        throw std::runtime_error("probing RLIMIT_AS: the probe failed to start or to set the limit");
    }
    return WEXITSTATUS(status) == 0 ? ""
                                    : "a 256 MiB map succeeded under RLIMIT_AS of 128 MiB: this system does not "
                                      "enforce the limit a program sets (qemu-user ignores an emulated program's)";
}

}  // namespace

std::string addressSpaceLimitUntestable() {
    if (addressSanitizer) {
        return "AddressSanitizer reserves terabytes of address space and cannot start under RLIMIT_AS; the plain "
               "builds run this case";
    }
    return addressSpaceUnlimited();
}

std::string straceMissing() {
    return onPath("strace").empty() ? "strace is not on PATH: install the strace package to run the cases that "
                                      "inject faults or read the program's calls"
                                    : "";
}

Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults) {
    const auto strace = onPath("strace");
    check(!strace.empty(), straceMissing());
    TempDir logDir;
    options.wrapper = {strace.string(), "--quiet=attach,path-resolution,personality", "-o",
                       (logDir.path() / "trace").string()};
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    for (const auto& fault : faults) {
        options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + fault});
    }
    // LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    options.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    auto outcome = run(options);
    return {std::move(outcome), Trace(logDir.read("trace"))};
}

int pipeMaxSize() {
    std::ifstream file("/proc/sys/fs/pipe-max-size");
    int most = 0;
    file >> most;
    check(most > 0, "reading /proc/sys/fs/pipe-max-size");
    return most;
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
    // copy of the program, such as an installed or packaged one. A relative
    // path is taken from where the tests were started: ctest runs each one
    // in its build folder, but leaves PWD as the shell set it.
    const char* other = std::getenv("INPUT_ECHO_PROGRAM");
    if (other == nullptr || *other == '\0') {
        return INPUT_ECHO_PROGRAM;
    }
    const std::filesystem::path given(other);
    const char* started = std::getenv("PWD");
    std::error_code ignored;
    if (given.is_relative() && started != nullptr && std::filesystem::is_directory(started, ignored)) {
        return std::filesystem::path(started) / given;
    }
    return std::filesystem::absolute(given);
}

namespace {

std::filesystem::path failingFs() {
#ifdef INPUT_ECHO_FAILINGFS
    return INPUT_ECHO_FAILINGFS;
#else
    return {};
#endif
}

// Empty once `at` is of another file system than its parent; otherwise why not.
std::string awaitMount(const std::filesystem::path& at, pid_t& server) {
    struct stat before {};
    ::stat(at.parent_path().c_str(), &before);
    for (int i = 0; i < 1000; ++i) {
        struct stat now {};
        if (::stat(at.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            return "";
        }
        int status = 0;
        if (::waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            return "could not mount " + at.string() + " (status " + std::to_string(status) + ")";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "did not mount " + at.string() + " within 10 s";
}

}  // namespace

std::string fuseMissing() {
    if (failingFs().empty()) {
        return "built without libfuse3, so there is no failing file system: install libfuse3-dev and fuse3 and "
               "configure again";
    }
    if (::access("/dev/fuse", F_OK) != 0) {
        return std::string("no FUSE device here (/dev/fuse: ") + std::strerror(errno) + ")";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return std::string("/dev/fuse is here, but this user may not open it (") + std::strerror(errno) +
               "): run the tests as root, or as a user given read and write access to it";
    }
    return "";
}

namespace {

pid_t serve(const std::filesystem::path& at, const std::vector<std::string>& faults) {
    std::vector<std::string> args{failingFs().string(), at.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    auto argv = pointers(args);
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

FailingFs::FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults)
    : pid_(serve(at, faults)) {
    if (const auto why = awaitMount(at, pid_); !why.empty()) {
        stop();
        throw std::runtime_error(failingFs().string() + " " + why);
    }
}

FailingFs::~FailingFs() {
    stop();
}

// SIGTERM unmounts it.
void FailingFs::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace test
