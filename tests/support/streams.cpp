/*
 * Each factory returns a Stream that holds only a function, so nothing is opened until that
 * function is called with the child's working directory. It then makes new descriptors and hands
 * them over in an Ends, which owns them. Where later is set, the child's output stays in the pipe,
 * socket, file or counter until the child has gone. The descriptors are close-on-exec, so a
 * program started by exec keeps only those duplicated for it.
 */
#include "streams.hpp"

#include "check.hpp"
#include "tempDir.hpp"

#include <array>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace test {

namespace {

// A new pipe, its write end the child's and its read end the test's.
Ends pipeEnds() {
    int fds[2] = {-1, -1};
    check(::pipe2(fds, O_CLOEXEC) == 0, "pipe2");
    return {.child = Fd{fds[1]}, .mine = Fd{fds[0]}};
}

Ends withMode(Ends e, Stream::Mode mode) {
    // Non-blocking mode belongs to the open file description. The test's end is a separate one, so
    // its own reads still block.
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
        // Nothing drains this pipe while the child runs, so its capacity bounds what a blocking
        // child can write before it waits. On success fcntl returns the new capacity, hence the
        // test for a positive result.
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
        // With the queue empty a read now fails with EAGAIN instead of waiting, which marks the
        // end of the messages.
        setNonBlocking(e.mine.get());
        return e;
    }};
}

Stream Stream::file() {
    return {[](const std::filesystem::path&) {
        std::string path = (tmpDir() / "input-echo-out.XXXXXX").string();
        // mkostemp writes the chosen name over the X's in path, so the open below finds the same
        // file.
        Fd mine{::mkostemp(path.data(), O_CLOEXEC)};
        check(mine.get() >= 0, "mkostemp");
        // Opened again, so that the child's writes leave the test's offset at the start.
        Fd child{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
        check(child.get() >= 0, "open " + path);
        ::unlink(path.c_str());
        // The name is already unlinked, so the file's space is freed once its last descriptor
        // closes.
        return Ends{.child = std::move(child), .mine = std::move(mine), .later = true};
    }};
}

Stream Stream::terminal(Mode mode) {
    return {[mode](const std::filesystem::path&) {
        Fd mine{::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)};
        // The other end can be opened only after grantpt and unlockpt. O_NOCTTY on both opens
        // keeps the terminal from becoming the test process's controlling terminal.
        check(mine.get() >= 0 && ::grantpt(mine.get()) == 0 && ::unlockpt(mine.get()) == 0, "posix_openpt");
        std::array<char, 128> name{};
        check(::ptsname_r(mine.get(), name.data(), name.size()) == 0, "ptsname_r");
        Fd child{::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC)};
        check(child.get() >= 0, std::string("open ") + name.data());
        // Raw, so that the terminal passes every byte as it is: no newline
        // made a carriage return and a newline, no character read as a signal.
        termios raw{};
        check(::tcgetattr(child.get(), &raw) == 0, "tcgetattr");
        ::cfmakeraw(&raw);
        check(::tcsetattr(child.get(), TCSANOW, &raw) == 0, "tcsetattr");
        return withMode({.child = std::move(child), .mine = std::move(mine)}, mode);
    }};
}

Stream Stream::hungUpTerminal() {
    return {[](const std::filesystem::path& cwd) {
        Ends e = terminal().ends(cwd);
        // Raw mode is set while both ends are open. It must come before the reset, as tcsetattr
        // fails on a terminal that has hung up.
        e.mine.reset();
        return e;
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
            // The usual roles are swapped: the child gets the read end, and the write end goes to
            // held so that the child sees no end of file.
            e.child = std::move(pipe.mine);
            e.held = std::move(pipe.child);
        } else {
            // Both ends opened without waiting for the other, and the child's
            // made blocking again, as a reader that opened it first would have it.
            const auto path = cwd / "fifo";
            check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo " + path.string());
            // The reader comes first because a non-blocking open for writing fails with ENXIO
            // while a FIFO has no reader.
            e.child = Fd{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            check(e.child.get() >= 0, "open " + path.string());
            e.held = Fd{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
            check(e.held.get() >= 0, "open " + path.string());
            check(::fcntl(e.child.get(), F_SETFL, 0) == 0, "fcntl F_SETFL");
        }
        // All of waiting must fit at once, since nobody reads yet: a longer text would block the
        // write below or cut it short.
        check(::fcntl(e.held.get(), F_SETPIPE_SZ, pipeMaxSize()) >= static_cast<int>(waiting.size()),
              "fcntl F_SETPIPE_SZ");
        check(::write(e.held.get(), waiting.data(), waiting.size()) == static_cast<ssize_t>(waiting.size()),
              "write into the pipe");
        // A duplicate reads from the same pipe, so it gets just what the child left. Asking for 3
        // or above keeps it clear of the standard streams' numbers.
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
        // The write adds count to a counter that starts at 0. The largest 64-bit value is refused
        // with EINVAL, so count must be below it.
        check(::write(child.get(), &count, sizeof count) == sizeof count, "write to the eventfd");
        // Both descriptors share one counter, so a read by the child resets what the test would
        // see to 0.
        Fd mine{::fcntl(child.get(), F_DUPFD_CLOEXEC, 3)};
        check(mine.get() >= 0, "fcntl F_DUPFD_CLOEXEC");
        return Ends{.child = std::move(child), .mine = std::move(mine), .later = true};
    }};
}

Stream Stream::opened(std::string path, int flags) {
    return {[path = std::move(path), flags](const std::filesystem::path& cwd) {
        // An absolute path replaces cwd in this join, so /dev/full stays /dev/full.
        const auto at = cwd / path;
        Ends e{.child = Fd{::open(at.c_str(), flags | O_CLOEXEC, 0600)}};
        check(e.child.get() >= 0, "open " + at.string());
        struct stat st {};
        check(::fstat(e.child.get(), &st) == 0, "fstat " + at.string());
        // Only a regular file gets a second descriptor. It has its own offset, so reading begins
        // at the first byte wherever the child's writes ended.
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

int pipeMaxSize() {
    std::ifstream file("/proc/sys/fs/pipe-max-size");
    int most = 0;
    file >> most;
    // A file that can't be opened or parsed leaves most at 0, which is caught here.
    check(most > 0, "reading /proc/sys/fs/pipe-max-size");
    return most;
}

}  // namespace test
