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
#include <vector>

namespace test {

// A fresh directory, open to every user, removed with all it holds.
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

private:
    std::filesystem::path path_;
};

// Where the child's standard output or error goes: one of these, or a
// descriptor of the test's, duplicated into the child.
struct Stream {
    static constexpr int closed = -1;  // no descriptor at all
    static constexpr int pipe = -2;    // a pipe that finish() drains
    static constexpr int socket = -3;  // a stream socket that finish() drains
    static constexpr int file = -4;    // a fresh regular file that finish() reads back
};

// A row of a table of cases prints as its name, which also names its test
// through testing::PrintToStringParamName(). Suites whose rows are their own
// bring it in with `using test::PrintTo;`.
template <typename Row>
requires requires(const Row& row) {
    std::string_view(row.name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// A standard output named for a table of cases.
struct Sink {
    const char* name;
    int stream;
};

// How the child finds a signal when it starts.
enum class Disposition { byDefault, ignored, blocked };

// Standard input is always /dev/null.
struct Options {
    std::filesystem::path cwd{};
    std::vector<std::string> args{};
    std::vector<std::string> env{"TZ=UTC"};
    std::filesystem::path exe{};  // the program under test when empty
    int out = Stream::pipe;
    int err = Stream::pipe;
    Disposition sigpipe = Disposition::byDefault;
    Disposition sigxfsz = Disposition::byDefault;
    std::optional<rlim_t> addressSpace{};  // RLIMIT_AS
    std::optional<rlim_t> fileSize{};      // RLIMIT_FSIZE
    bool unprivileged = false;             // run as "nobody" when started as root
    std::vector<std::string> wrapper{};    // a command that runs the program, e.g. strace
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
};

// `got` is `want`; a stamped line's time is one the clock showed in UTC
// (the children's zone unless a test sets another) while the child ran.
void expect(const Outcome& got, const Expected& want);

// The input came out whole: `input` on standard output, nothing on standard
// error, status 0.
void expectEchoed(const Outcome& got, std::string_view input);

// Nothing on standard output, one line on standard error stamped with a time
// from the child's run as seen `offsetMinutes` east of UTC, then `message`;
// status 1.
void expectFatal(const Outcome& got, const std::string& message, int offsetMinutes = 0);

// A started child; finish() collects what it wrote and how it ended.
class Child {
public:
    explicit Child(const Options& options);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&&) = delete;
    Child& operator=(Child&&) = delete;
    ~Child();

    [[nodiscard]] pid_t pid() const { return pid_; }
    // The test's end of a standard output that is a pipe or socket, -1 otherwise.
    [[nodiscard]] int outFd() const { return out_; }

    // Drains pipes and sockets, waits, and reads files back. With `onOut`, a
    // pipe or socket on standard output is handed over piece by piece instead
    // of being kept.
    Outcome finish(const std::function<void(std::string_view)>& onOut = {});

private:
    pid_t pid_ = -1;
    int out_ = -1;  // drained by finish()
    int err_ = -1;
    int outFile_ = -1;  // read back by finish()
    int errFile_ = -1;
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
// -e inject= syntax). The trace tells whether a fault really was injected.
Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults = {});

// The lines of `text`, without their newlines.
std::vector<std::string> lines(const std::string& text);

// Everything read from `fd` until end of file.
std::string drain(int fd);

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

// The program under test: the one built here unless INPUT_ECHO_PROGRAM names another.
std::filesystem::path program();

}  // namespace test
