#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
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

// Where the child's standard output or error goes.
struct Stream {
    static constexpr int capture = -2;  // a pipe that finish() drains
    static constexpr int closed = -1;   // no descriptor at all
    static constexpr int null = -3;     // /dev/null
};

enum class Sigpipe { byDefault, ignored, blocked };

struct Options {
    std::filesystem::path cwd{};
    std::vector<std::string> args{};
    std::vector<std::string> env{"TZ=UTC"};
    std::filesystem::path exe{};  // the program under test when empty
    int in = Stream::null;
    int out = Stream::capture;  // or a descriptor, duplicated into the child
    bool outOnSocket = false;   // capture standard output with a socket, not a pipe
    int err = Stream::capture;
    Sigpipe sigpipe = Sigpipe::byDefault;
    bool ignoreSigxfsz = false;
    std::optional<rlim_t> addressSpace{};  // RLIMIT_AS
    std::optional<rlim_t> fileSize{};      // RLIMIT_FSIZE
    bool unprivileged = false;             // run as "nobody" when started as root
    std::vector<std::string> wrapper{};    // a command that runs the program, e.g. strace
};

struct Outcome {
    std::string out;
    std::string err;
    int status = 0;  // as from waitpid

    [[nodiscard]] bool exited(int code) const;
    [[nodiscard]] bool killedBy(int signal) const;
    [[nodiscard]] std::string describe() const;
};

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
    // The read end of a captured standard output, -1 otherwise.
    [[nodiscard]] int outFd() const { return out_; }

    // Drains captured streams and waits. With `onOut`, standard output is
    // handed over piece by piece instead of being kept.
    Outcome finish(const std::function<void(std::string_view)>& onOut = {});

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    bool finished_ = false;
};

Outcome run(const Options& options);

// Runs the program under strace with the fault injection `inject` (strace's
// -e inject= syntax), tracing `filter`. The trace tells whether the fault was
// really injected.
struct Traced {
    Outcome outcome;
    std::string trace;
};
Traced runInjected(Options options, const std::string& inject, const std::vector<std::string>& filter);

// The whole of the file at `path`, empty if there is none.
std::string contents(const std::filesystem::path& path);

// Everything read from `fd` until end of file.
std::string drain(int fd);

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

// The program under test: the one built here unless INPUT_ECHO_PROGRAM names another.
std::filesystem::path program();

// An executable found on PATH, or empty.
std::filesystem::path onPath(const std::string& name);

}  // namespace test
