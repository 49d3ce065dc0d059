#pragma once

#include <sys/resource.h>
#include <sys/types.h>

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
    [[nodiscard]] std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// Where one of the child's standard streams goes. The fixture makes each of
// these but `given`, and reads back what the child wrote to a pipe, a socket
// or a file.
struct Stream {
    enum class Kind { pipe, socket, file, brokenPipe, opened, given, closed };
    enum class Mode { blocking, nonBlocking };  // of the child's end of a pipe or socket

    static Stream pipe(Mode mode = Mode::blocking) { return {Kind::pipe, mode}; }
    static Stream socket(Mode mode = Mode::blocking) { return {Kind::socket, mode}; }
    static Stream file() { return {Kind::file}; }              // a fresh regular file
    static Stream brokenPipe() { return {Kind::brokenPipe}; }  // a pipe whose reader has gone
    // `path`, relative to the child's working directory, opened with `flags`;
    // made 0600 if they create it.
    static Stream opened(std::string path, int flags) {
        return {Kind::opened, Mode::blocking, -1, std::move(path), flags};
    }
    static Stream given(int fd) { return {Kind::given, Mode::blocking, fd}; }  // the test's own, left open
    static Stream closed() { return {Kind::closed}; }

    Kind kind;
    Mode mode = Mode::blocking;
    int fd = -1;
    std::string path{};
    int flags = 0;
};

// The file system whose files fail when closed (failingfs.cpp), to be run on
// this machine; empty where it was not built.
std::filesystem::path failingFs();

// How the child finds a signal when it starts.
enum class Disposition { byDefault, ignored, blocked };

// The program under test: the one built here unless INPUT_ECHO_PROGRAM names another.
std::filesystem::path program();

// Standard input is always /dev/null.
struct Options {
    std::filesystem::path cwd{};
    std::vector<std::string> args{};
    std::vector<std::string> env{"TZ=UTC"};
    Stream out = Stream::pipe();
    Stream err = Stream::pipe();
    Disposition sigpipe = Disposition::byDefault;
    Disposition sigxfsz = Disposition::byDefault;
    std::optional<rlim_t> addressSpace{};  // RLIMIT_AS
    std::optional<rlim_t> fileSize{};      // RLIMIT_FSIZE
    bool unprivileged = false;             // run as "nobody" when started as root
    std::filesystem::path exe = program();
    // A command that is given the program's path and its arguments, such as
    // strace and its options; the child then starts the command's first word,
    // found on PATH, instead of the program.
    std::vector<std::string> wrapper{};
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
    std::string out;  // what a pipe, socket or file given as standard output received
    std::string err;  // the same for standard error
    End end;
    std::time_t started = 0;  // the clock just before the child was started
    std::time_t ended = 0;    // and just after it was reaped

    [[nodiscard]] std::string describe() const;
};

// What a run should give.
struct Expected {
    std::string out{};
    std::string message{};  // of the one stamped line on standard error; empty: nothing there
    End end{};
    int offsetMinutes = 0;  // east of UTC, of the zone the stamp is in (the children's is UTC)
};

// `got` is `want`; a stamped line's time is one the clock showed while the child ran.
void expect(const Outcome& got, const Expected& want);

// A failure told the one way: nothing on standard output, `message` stamped on
// standard error, status 1.
Expected failsWith(std::string message);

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
    pid_t pid_ = -1;
    Fd out_;  // a pipe or socket, read as the child writes
    Fd err_;
    Fd outFile_;  // a file, read once the child is gone
    Fd errFile_;
    std::time_t started_ = 0;
    bool finished_ = false;
};

Outcome run(const Options& options);

struct Traced {
    Outcome outcome;
    std::string trace;
};

// Runs the program under strace with the options `trace` (which calls to show
// and how, e.g. {"-e", "trace=write"}) and each of `faults` injected (strace's
// -e inject= syntax; strace keeps one rule a call, the last given). The trace
// tells whether a fault really was injected.
Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults = {});

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);

// Everything read from `fd` until end of file.
std::string readToEnd(int fd);

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

}  // namespace test
