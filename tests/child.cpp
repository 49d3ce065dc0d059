/*
 * Starts the program under test in a child process with chosen streams, signals, limits and user,
 * then collects what it wrote and how it ended for the tests to check. Child's constructor
 * prepares arguments, descriptors and a report pipe before it forks. becomeProgram then sets up
 * the child and executes the image, and any failure on that path comes back through the pipe as a
 * step number and errno. finish() reads the captured streams to their end, reaps the child and
 * fills an Outcome, which the expect functions compare with what a test wants. runTraced puts the
 * same run under strace.
 */
#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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
#include <utility>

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

// Must directly follow the call it judges: fail() reads errno, which a later call could overwrite.
void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

// The result borrows the strings' buffers, so `strings` must neither change nor go away while it
// is in use. The null at the end is what exec takes as the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

// Runs in the child only. The constructor waiting on the other end of `report` reads the pair and
// throws. _exit skips exit handlers and the flushing of stdio buffers copied from the test
// process, which would otherwise run or be written twice.
[[noreturn]] void die(int report, int step) {
    const int e[2] = {step, errno};
    [[maybe_unused]] const ssize_t told = ::write(report, e, sizeof e);
    ::_exit(127);
}

// Sets `signal` as the child is to find it; blocking also adds it to `mask`.
void dispose(int signal, Disposition d, sigset_t& mask) {
    struct sigaction sa {};
    // A blocked signal gets the default action too, so that it stays pending instead of being
    // dropped. Ignored and blocked signals both stay so across exec.
    sa.sa_handler = d == Disposition::ignored ? SIG_IGN : SIG_DFL;
    ::sigaction(signal, &sa, nullptr);
    if (d == Disposition::blocked) {
        ::sigaddset(&mask, signal);
    }
}

// Child side of the fork: only async-signal-safe calls from here to exec.
[[noreturn]] void becomeProgram(const Options& o, int exeFd, char* const* argv, char* const* envp, int inFd, int outFd,
                                int errFd, int report) {
    // Move every descriptor out of the way of 0-2 before placing them.
    const int in = ::fcntl(inFd, F_DUPFD_CLOEXEC, 10);
    // A negative descriptor stays -1 and means that the child starts with this stream closed.
    const int out = outFd >= 0 ? ::fcntl(outFd, F_DUPFD_CLOEXEC, 10) : -1;
    const int err = errFd >= 0 ? ::fcntl(errFd, F_DUPFD_CLOEXEC, 10) : -1;
    const std::array<int, 3> wanted{in, out, err};
    for (int fd = 0; fd < 3; ++fd) {
        const int from = wanted.at(static_cast<std::size_t>(fd));
        if (from >= 0) {
            // dup2 gives the copy no close-on-exec flag, so 0-2 survive the exec while the copies
            // from 10 up, which have it, vanish there.
            if (::dup2(from, fd) < 0) {
                die(report, 1);
            }
        } else {
            ::close(fd);
        }
    }
    // Starts empty and replaces the whole mask below, so the child inherits no blocked signal from
    // the test process.
    sigset_t mask;
    ::sigemptyset(&mask);
    dispose(SIGPIPE, o.sigpipe, mask);
    dispose(SIGXFSZ, o.sigxfsz, mask);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    // A child killed by a signal leaves no core file behind.
    const rlimit noCore{0, 0};
    if (::setrlimit(RLIMIT_CORE, &noCore) != 0) {
        die(report, 2);
    }
    if (o.addressSpace) {
        // The hard limit is lowered with the soft one, so an unprivileged program can't raise it
        // again. Limits carry over exec.
        const rlimit r{*o.addressSpace, *o.addressSpace};
        if (::setrlimit(RLIMIT_AS, &r) != 0) {
            die(report, 3);
        }
    }
    if (o.fileSize) {
        const rlimit r{*o.fileSize, *o.fileSize};
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) {
            die(report, 4);
        }
    }
    // Done before root is given up, so the path only has to be reachable for the test's own user.
    // An empty cwd fails here with ENOENT.
    if (::chdir(o.cwd.c_str()) != 0) {
        die(report, 5);
    }
    if (o.unprivileged && ::geteuid() == 0) {
        // The order matters: after setuid the process would no longer have the right to change its
        // groups.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            die(report, 6);
        }
    }
    ::fexecve(exeFd, argv, envp);
    // Reached only if the exec failed, since a successful one doesn't return.
    die(report, 7);
}

std::filesystem::path tmpDir() {
    const char* base = std::getenv("TMPDIR");
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

// The child's end of a stream and, where the test captures it, the test's.
struct Ends {
    int child = -1;
    // -1 where the test captures nothing; such a stream is neither read nor closed by Child.
    int mine = -1;
    bool file = false;  // `mine` is read back once the child is gone
};

// Makes the two ends for one stream, all close-on-exec so that the program sees only the copies
// placed at 0-2.
Ends streamEnds(int stream) {
    int ends[2] = {-1, -1};
    switch (stream) {
        case Stream::pipe:
            check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
            return {ends[1], ends[0]};
        case Stream::socket:
            check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0, "socketpair");
            return {ends[1], ends[0]};
        case Stream::file: {
            std::string path = (tmpDir() / "input-echo-out.XXXXXX").string();
            // mkostemp replaces the X's inside `path`, so the open below finds the new file by its
            // real name.
            const int mine = ::mkostemp(path.data(), O_CLOEXEC);
            check(mine >= 0, "mkostemp");
            // A second open gives the child a write-only descriptor with an offset of its own.
            // Once both are open the name can go: the file lives until the last descriptor closes.
            const int child = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            check(child >= 0, "open " + path);
            ::unlink(path.c_str());
            return {child, mine, true};
        }
        default:
            // Any other value is itself the child's descriptor, and `mine` stays -1.
            return {stream};
    }
}

// The whole of the file open at `fd`, from its start.
std::string readBack(int fd) {
    std::string got;
    std::vector<char> chunk(1 << 20);
    // The bytes gathered so far are the next offset, so the descriptor's own position is neither
    // used nor moved. A file of 2.5 MiB takes three reads, and a fourth that returns 0.
    for (ssize_t n = 0; (n = ::pread(fd, chunk.data(), chunk.size(), static_cast<off_t>(got.size()))) > 0;) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// The whole of the file at `path`, empty if there is none.
std::string contents(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), {}};
}

// An executable found on PATH, or empty.
std::filesystem::path onPath(const std::string& name) {
    // A name with a slash is taken as a path and not searched for, as a shell does.
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        // An empty entry in PATH leaves just `name`, which is looked up in the current directory.
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

constexpr std::size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

// Shifts the time first and then formats it as UTC, so the test process's own TZ plays no part.
// With an offset of 330, midnight UTC gives 05:30:00.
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

// Standard error holds `message` stamped as expectFatal says, or nothing when
// `message` is empty.
void expectLine(const Outcome& got, const std::string& message, int offsetMinutes) {
    if (message.empty()) {
        EXPECT_EQ(got.err, "");
        return;
    }
    // A wrong length leaves the function here, which keeps the substr calls below within the text.
    // A message of 10 characters needs 20 + 10 + 1 = 31 bytes, the last being the newline.
    ASSERT_EQ(got.err.size(), stampLength + message.size() + 1) << got.err;
    EXPECT_EQ(got.err.substr(stampLength), message + "\n");
    bool matched = false;
    // The child may have taken its stamp in any second of its run, so each is tried, both ends
    // included: a run from second 5 to 7 allows three stamps.
    for (std::time_t t = got.started; t <= got.ended && !matched; ++t) {
        matched = got.err.compare(0, stampLength, stamp(t, offsetMinutes)) == 0;
    }
    EXPECT_TRUE(matched) << "stamp " << got.err.substr(0, stampLength) << "is not local time at offset "
                         << offsetMinutes << " min between " << stamp(got.started, offsetMinutes) << "and "
                         << stamp(got.ended, offsetMinutes);
}

void expectOut(const Outcome& got, std::string_view want) {
    EXPECT_EQ(got.out.size(), want.size()) << "bytes on standard output";
    // Stops at the end of the shorter one: if the output is a true prefix of `want`, the offset
    // reported is the output's size. A failure thus prints sizes and an offset, not the bytes.
    const auto first = std::mismatch(got.out.begin(), got.out.end(), want.begin(), want.end()).first;
    EXPECT_TRUE(got.out == want) << "standard output differs from the expected bytes at offset "
                                 << first - got.out.begin();
}

}  // namespace

TempDir::TempDir() {
    std::string pattern = (tmpDir() / "input-echo-test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so path_ can be set only afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    // Searchable by anyone, so that a child that has given up root can work here.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload with an error code is used because a destructor must not throw; a failed
    // removal is ignored.
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so an error that shows only then, such as a full disk, is seen
    // by the test of the stream below.
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

// GoogleTest finds this by its name and the argument's namespace, and uses it to print an End in a
// failed comparison.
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
    s << "; " << out.size() << " bytes on stdout; stderr: \"" << err.substr(0, 400) << "\"";
    return s.str();
}

void expect(const Outcome& got, const Expected& want) {
    EXPECT_EQ(got.end, want.end) << got.describe();
    expectOut(got, want.out);
    expectLine(got, want.message, 0);
}

void expectEchoed(const Outcome& got, std::string_view input) {
    EXPECT_EQ(got.end, exits(0)) << got.describe();
    expectOut(got, input);
    EXPECT_EQ(got.err, "");
}

void expectFatal(const Outcome& got, const std::string& message, int offsetMinutes) {
    EXPECT_EQ(got.end, exits(1)) << got.describe();
    expectOut(got, "");
    expectLine(got, message, offsetMinutes);
}

// Everything that allocates happens before the fork, because the child may then make only
// async-signal-safe calls. Returns once the program has been executed, and throws if it could not
// be.
Child::Child(const Options& o) {
    std::vector<std::string> args = o.wrapper;
    const auto exe = o.exe.empty() ? program() : o.exe;
    // Without a wrapper this is argv[0], whatever the real path. With one, the wrapper's words
    // come first and the program's path follows as their argument, then the program's own
    // arguments.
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

    // Close-on-exec makes this pipe tell success as well: a successful exec closes the child's
    // write end, and the read below gets end of file.
    int report[2] = {-1, -1};
    check(::pipe2(report, O_CLOEXEC) == 0, "pipe2");
    const Ends out = streamEnds(o.out);
    const Ends err = streamEnds(o.err);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    check(nullFd >= 0, "open /dev/null");

    // Not in the initializer list: the clock is read, and the child started,
    // only once every stream is ready.
    // NOLINTBEGIN(cppcoreguidelines-prefer-member-initializer)
    started_ = std::time(nullptr);
    pid_ = ::fork();
    // NOLINTEND(cppcoreguidelines-prefer-member-initializer)
    check(pid_ >= 0, "fork");
    if (pid_ == 0) {
        becomeProgram(o, exeFd, argv.data(), envp.data(), nullFd, out.child, err.child, report[1]);
    }
    ::close(exeFd);
    ::close(nullFd);
    ::close(report[1]);
    // While the test process still held the writing end, finish() would never see end of file. A
    // descriptor with no `mine` belongs to the test and stays open.
    for (const auto& ends : {out, err}) {
        if (ends.mine >= 0) {
            ::close(ends.child);
        }
    }
    (out.file ? outFile_ : out_) = out.mine;
    (err.file ? errFile_ : err_) = err.mine;

    int failure[2] = {0, 0};
    // Waits until the child has either executed the program (0 bytes) or died on the way (the step
    // and errno).
    const ssize_t n = ::read(report[0], failure, sizeof failure);
    ::close(report[0]);
    if (n > 0) {
        errno = failure[1];
        // The child is reaped here because no destructor runs for an object whose constructor
        // throws.
        finish();
        fail("starting the child failed at step " + std::to_string(failure[0]));
    }
}

Child::~Child() {
    // Killed first, as finish() would otherwise wait for as long as the child cares to run.
    if (!finished_) {
        ::kill(pid_, SIGKILL);
        // An exception leaving the destructor would end the whole test process, so it becomes a
        // failure of the current test.
        try {
            finish();
        } catch (const std::exception& e) {
            ADD_FAILURE() << "reaping a child: " << e.what();
        }
    }
}

// Reads both streams together: if it drained one first, a child blocked on the other's full pipe
// would never go on. To be called once, since a second waitpid finds no child and throws.
Outcome Child::finish(const std::function<void(std::string_view)>& onOut) {
    Outcome result;
    std::vector<char> chunk(1 << 20);
    // poll skips entries with a negative descriptor, so a stream that is a file or not captured
    // needs no case of its own. With neither captured the loop doesn't run.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
            check(errno == EINTR, "poll");
            continue;
        }
        for (auto& p : fds) {
            // Any event leads to a read, not just POLLIN: a hang-up alone must be read too, for
            // its end of file to be seen.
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
                // Takes the stream out of the next poll; the loop ends when both are out.
                p.fd = -1;
            }
        }
    }
    out_ = err_ = -1;
    int status = 0;
    // Only after the streams have ended: a child stuck writing to a full pipe would never exit.
    while (::waitpid(pid_, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    // Read after the reaping, so that `started` and `ended` enclose any stamp the child wrote.
    result.ended = std::time(nullptr);
    result.started = started_;
    result.end = WIFSIGNALED(status) ? killedBy(WTERMSIG(status)) : exits(WEXITSTATUS(status));
    // A file gives no sign that its writer is done, so it is read only now that the child is gone.
    for (auto [fd, to] : {std::pair{&outFile_, &result.out}, std::pair{&errFile_, &result.err}}) {
        if (*fd >= 0) {
            *to = readBack(*fd);
            ::close(std::exchange(*fd, -1));
        }
    }
    // The pid may be reused once reaped, so the destructor must not send it a signal any more.
    finished_ = true;
    return result;
}

Outcome run(const Options& options) {
    return Child(options).finish();
}

Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults) {
    const auto strace = onPath("strace");
    if (strace.empty()) {
        throw std::runtime_error("strace is not on PATH; install it to run these tests");
    }
    TempDir logDir;
    const auto log = logDir.path() / "trace";
    // The trace goes to a file of its own, so it doesn't mix with the program's standard error.
    // Replaces any wrapper the caller had set.
    options.wrapper = {strace.string(), "--quiet=attach,exit,path-resolution,personality", "-o", log.string()};
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    for (const auto& fault : faults) {
        // Each fault gets its own option: "write:error=EIO" becomes -e inject=write:error=EIO.
        options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + fault});
    }
    // LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    options.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    // Braced initializers are evaluated left to right, so the log is read after the run has ended,
    // and before logDir removes it.
    return {run(options), contents(log)};
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    // "a\n\nb\n" gives "a", "" and "b": an empty line is kept, but nothing is added after the last
    // newline. Empty text gives no lines.
    for (std::string line; std::getline(stream, line);) {
        result.push_back(line);
    }
    return result;
}

std::string drain(int fd) {
    std::string got;
    std::vector<char> chunk(1 << 16);
    // On a blocking pipe or socket this waits until every writing end is closed, so the caller
    // must not hold one open itself.
    for (ssize_t n = 0; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        // Keeps the low 8 bits of each 32-bit number. The standard fixes the sequence of mt19937,
        // so a seed gives the same bytes on any platform.
        c = static_cast<char>(gen());
    }
    return s;
}

std::filesystem::path program() {
    // INPUT_ECHO_PROGRAM in the environment runs the tests against another
    // copy of the program, such as an installed or packaged one.
    const char* other = std::getenv("INPUT_ECHO_PROGRAM");
    // The bare name is a macro holding the default path, not the variable read above. A variable
    // that is set but empty counts as unset.
    return other != nullptr && *other != '\0' ? other : INPUT_ECHO_PROGRAM;
}

}  // namespace test
