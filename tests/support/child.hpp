#pragma once

#include "fd.hpp"
#include "program.hpp"
#include "streams.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// How the child finds a signal when it starts.
enum class Disposition { byDefault, ignored, blocked };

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

    // Opens the FIFO `fifo` for writing, non-blocking, once the child has
    // opened it to read; none where the child ends first, or the deadline
    // passes (finish() then tells how it ended).
    [[nodiscard]] Fd openToWrite(const std::filesystem::path& fifo) const;
    // Writes all of `bytes` to `fd`, the test's non-blocking end of a pipe or
    // FIFO the child reads, waiting for room no longer than the deadline;
    // false where the child closed its end, or the deadline passed first.
    [[nodiscard]] bool feed(int fd, std::string_view bytes) const;

    // Kills the child and its group now, as the deadline does.
    void kill() const;

    // Reads standard output and error to their end, waits for the child, and
    // reads back files. With `onOut`, standard output is handed over in pieces of
    // at most `readSize` bytes instead of kept, read no faster than onOut returns.
    Outcome finish(const std::function<void(std::string_view)>& onOut = {},
                   std::size_t readSize = std::size_t{1} << 20);

private:
    // Milliseconds left before the deadline; -1 where there is none.
    [[nodiscard]] int msLeft() const;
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

}  // namespace test
