#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

// A descriptor of the test's, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset();

private:
    int fd_;
};

// A fresh directory, removed with all it holds. Other users may enter it but
// not list it (0711): enough for a child running as "nobody" to reach the
// files the test puts there.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` here, making folders on the way; returns
    // its path, which callers often don't need.
    // NOLINTNEXTLINE(modernize-use-nodiscard)
    std::filesystem::path write(const std::string& name, std::string_view bytes) const;
    // Makes the file `name` here `size` bytes long, all zeros and, where the
    // file system keeps sparse files, taking no room; returns its path.
    // NOLINTNEXTLINE(modernize-use-nodiscard)
    std::filesystem::path sparse(const std::string& name, std::uint64_t size) const;
    // Copies the program under test to `name` here, making folders on the way,
    // as a file any user may run; returns its path.
    [[nodiscard]] std::filesystem::path copyOfProgram(const std::string& name) const;
    [[nodiscard]] std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// The child's end of one of its standard streams and, where the test reads
// back what the child left in it, the test's.
struct Ends {
    Fd child{};          // none: the stream is left closed
    Fd mine{};           // none: nothing of what the child wrote can be read back
    bool later = false;  // `mine` is read once the child is gone, not as the child writes
    Fd held{};           // another writer's end, kept open while the child runs
};

// Where one of the child's standard streams goes. The fixture makes each of
// these and reads back what the child left in it: what a pipe, a socket or a
// regular file received, or what is left in a pipe whose read end the child
// was given. A device's bytes, a broken pipe's and a closed stream's can't be
// read back. Each kind is one function that makes its ends.
struct Stream {
    enum class Mode { blocking, nonBlocking };  // of the child's end of a pipe or socket

    static Stream pipe(Mode mode = Mode::blocking);
    // A pipe as large as any user may make, read only once the child is gone:
    // what it holds then is what the child lent it.
    static Stream pipeReadLater();
    static Stream socket(Mode mode = Mode::blocking);
    // A socket of `type` (SOCK_DGRAM, SOCK_SEQPACKET) read once the child is
    // gone, a message to each piece read back.
    static Stream messages(int type);
    static Stream file();        // a fresh regular file
    static Stream brokenPipe();  // a pipe whose reader has gone
    // The read end of a pipe, or of a FIFO in the working directory, into which
    // another writer put `waiting` and keeps its end open while the child runs;
    // what is read back is what is left in it.
    static Stream readEnd(std::string waiting, bool fifo = false);
    // A non-blocking eventfd whose count starts at `count`; what is read back is
    // its count when the child is gone, 8 bytes in the machine's order.
    static Stream eventCounter(std::uint64_t count);
    // `path`, relative to the child's working directory, opened with `flags`;
    // made 0600 if they create it. A regular file is read back.
    static Stream opened(std::string path, int flags);
    static Stream closed();

    // Makes the ends, for a child working in `cwd`.
    std::function<Ends(const std::filesystem::path& cwd)> ends;
};

// failingfs (failingfs.cpp) mounted on `at`, a directory of its own, for as
// long as this lives, with its `faults`, such as "flush=EIO", "write=EAGAIN"
// or "size=1125899906842624" (failingfs.cpp tells them). Its files hold what
// is written to them.
class FailingFs {
public:
    FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults);
    FailingFs(const FailingFs&) = delete;
    FailingFs& operator=(const FailingFs&) = delete;
    FailingFs(FailingFs&&) = delete;
    FailingFs& operator=(FailingFs&&) = delete;
    ~FailingFs();

private:
    void stop();
    pid_t pid_ = -1;
};

// Empty where strace can be run, or where failingfs can be mounted;
// otherwise what is missing, and what to install or do about it.
std::string straceMissing();
std::string fuseMissing();

// Empty where a limit on the address space (RLIMIT_AS) holds the program to
// it; otherwise why not: under AddressSanitizer it can't start, and qemu-user
// ignores an emulated program's limit.
std::string addressSpaceLimitUntestable();

// Tests whose every case needs what `missing` looks for derive from this: a
// case is skipped, and says why, where it is missing.
template <std::string (*missing)(), typename Base = testing::Test>
class Needs : public Base {
protected:
    void SetUp() override {
        if (const auto why = missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

template <typename Base = testing::Test>
using NeedsStrace = Needs<straceMissing, Base>;
template <typename Base = testing::Test>
using NeedsFuse = Needs<fuseMissing, Base>;

// How the child finds a signal when it starts.
enum class Disposition { byDefault, ignored, blocked };

// The program under test: the one built here unless INPUT_ECHO_PROGRAM names
// another (in a cross build, one of the target's, which the emulator runs).
std::filesystem::path program();

struct Options {
    std::filesystem::path cwd{};
    std::vector<std::string> args{};
    std::vector<std::string> env{"TZ=UTC"};
    Stream in = Stream::opened("/dev/null", O_RDONLY);  // read back where it is a readEnd
    Stream out = Stream::pipe();
    Stream err = Stream::pipe();
    Disposition sigpipe = Disposition::byDefault;
    Disposition sigxfsz = Disposition::byDefault;
    std::optional<rlim_t> addressSpace{};  // RLIMIT_AS
    std::optional<rlim_t> fileSize{};      // RLIMIT_FSIZE
    // Run as "nobody" when started as root; `exe` must then be where nobody
    // can reach it, whatever the build's path (TempDir::copyOfProgram).
    bool unprivileged = false;
    std::filesystem::path exe = program();
    // A command that is given the program's path and its arguments, such as
    // strace and its options; the child then starts the command's first word,
    // found on PATH, instead of the program. In a cross build the emulator
    // comes between the two, as it does before any program the child starts.
    std::vector<std::string> wrapper{};
    // How long the child may run before the fixture kills it, for a case that
    // would otherwise hang; none: as long as it takes.
    std::optional<std::chrono::seconds> deadline{};
};

// How a child ended: with an exit status, or killed by a signal.
struct End {
    int status = 0;
    int signal = 0;  // the signal that killed it; 0 when it exited

    bool operator==(const End&) const = default;
};

constexpr End exits(int status) {
    return {status, 0};
}

constexpr End killedBy(int signal) {
    return {0, signal};
}

void PrintTo(const End& end, std::ostream* os);

struct Outcome {
    std::string out;      // what was read back from standard output (Stream says what that is)
    bool outSeen = true;  // false where standard output can't be read back
    std::string err;      // the same for standard error
    std::string in;       // and what is left in standard input
    End end;
    bool overran = false;             // killed by the fixture at the deadline
    std::chrono::microseconds cpu{};  // user and system time of the child and its children
    std::time_t started = 0;          // the clock just before the child was started
    std::time_t ended = 0;            // and just after it was reaped

    [[nodiscard]] std::string describe() const;
};

// What a run should give.
struct Expected {
    std::string out{};
    std::string message{};  // of the one stamped line on standard error; empty: nothing there
    End end{};
    int offsetMinutes = 0;  // east of UTC, of the zone the stamp is in (the children's is UTC)
};

// `got` is `want`, within the deadline; a stamped line's time is one the clock
// showed while the child ran. A row can't expect bytes on a standard output
// that can't be read back.
void expect(const Outcome& got, const Expected& want);

// A failure told the one way: `message` stamped on standard error, status 1,
// and on standard output `out`: nothing, or what a stream that failed took
// before it did, or what another writer left in it.
Expected failsWith(std::string message, std::string out = {});

// A started child; finish() collects what it wrote and how it ended.
class Child {
public:
    explicit Child(const Options& options);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child();

    // The test's end of a standard output that is a pipe or socket, -1 otherwise.
    [[nodiscard]] int outFd() const { return out_.get(); }

    // Reads standard output and error to their end, waits for the child, and
    // reads back files. With `onOut`, standard output is handed over in pieces of
    // at most `readSize` bytes instead of kept, read no faster than onOut returns.
    Outcome finish(const std::function<void(std::string_view)>& onOut = {},
                   std::size_t readSize = std::size_t{1} << 20);

private:
    // Reads standard output and error to their end, handing their pieces to
    // `takes`, and waits for the child to end, in one poll; kills its group at
    // the deadline, and then returns true.
    bool awaitEnd(const std::array<std::function<void(std::string_view)>, 2>& takes, std::size_t readSize);

    pid_t pid_ = -1;
    Fd pidfd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    Fd out_;  // a pipe or socket, read as the child writes
    Fd err_;
    Fd outLater_;  // read once the child is gone
    Fd errLater_;
    Fd inLater_;
    bool outSeen_ = true;
    std::vector<Fd> held_;  // other writers' ends, kept open while the child runs
    std::time_t started_ = 0;
    bool finished_ = false;
};

Outcome run(const Options& options);

// One system call as strace showed it: `name(args) = result`. The name and
// arguments are those of x86-64 with glibc, whatever the target and its C
// library called: poll for ppoll (arm64, qemu), openat for open (musl).
struct Call {
    std::string name;
    std::string args;
    std::string result;  // "3", "-1 EAGAIN (Resource temporarily unavailable) (INJECTED)"

    [[nodiscard]] bool injected() const { return result.ends_with("(INJECTED)"); }
    // The call `name`, with arguments that start with `argsStart`.
    [[nodiscard]] bool is(std::string_view callName, std::string_view argsStart = {}) const;
};

// strace's names for a call of that name on any target: "?poll,ppoll" for
// "poll", "?open,openat" for "openat", the name itself for the others. For
// its -e trace= and -e inject= options.
std::string straceNames(const std::string& name);

// A trace: the calls in order, and how the process ended.
struct Trace {
    std::vector<Call> calls;
    std::string text;  // as strace wrote it, for messages

    explicit Trace(std::string strace);
    // The calls `name` whose arguments start with `argsStart`.
    [[nodiscard]] std::vector<Call> of(std::string_view name, std::string_view argsStart = {}) const;
};

struct Traced {
    Outcome outcome;
    Trace trace;
};

// Runs the program under strace with the options `trace` (which calls to show
// and how, e.g. {"-e", "trace=write"}) and each of `faults` injected (strace's
// -e inject= syntax; strace keeps one rule a call, the last given). The trace
// tells whether a fault really was injected.
Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults = {});

// The most a pipe may hold for a user who is not root (F_SETPIPE_SZ).
int pipeMaxSize();

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

}  // namespace test
