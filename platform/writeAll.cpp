#include "platform/writeAll.hpp"

#include "platform/io.hpp"
#include "platform/pipeWait.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>  // vmsplice
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// A descriptor that the parent left in non-blocking mode answers EAGAIN when
// it is full. That is no failure of the stream: wait until it takes more.
// Errors that poll sees are left to the next write to report.
int awaitWritable(int fd) noexcept {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            return errno;
        }
    }
    return 0;
}

// Lending pins pages, which costs more than copying a few of them.
constexpr std::size_t lendAtLeast = std::size_t{64} << 10;

bool isPipe(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Every byte that leaves the process goes through here. A pipe can take bytes
// that are kept by reference: vmsplice lends it the pages instead of copying
// them in, and its reader may read them after this process is gone.
int writeOut(int fd, std::string_view bytes, bool kept) noexcept {
    bool lend = kept && bytes.size() >= lendAtLeast && isPipe(fd);
    PipeWait wait;
    while (!bytes.empty()) {
        const std::size_t count = std::min(bytes.size(), maxIo);
        ssize_t n = 0;
        if (lend) {
            // iovec has no const form; vmsplice only reads through it.
            iovec piece{const_cast<char*>(bytes.data()), count};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            n = ::vmsplice(fd, &piece, 1, wait.startCall() ? 0 : SPLICE_F_NONBLOCK);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // Not available here (ENOSYS, EINVAL, EPERM under a filter) or
                // refused: write(2) goes on, and tells the failure if it is real.
                lend = false;
                continue;
            }
            if (n > 0) {
                wait.moved();
            } else if (errno == EAGAIN && wait.yieldOnFull()) {
                (void)::sched_yield();
                continue;
            }
        } else {
            n = ::write(fd, bytes.data(), count);
        }
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Taking nothing while asked for something is how a device says it
            // is full; going round again would never end.
            return ENOSPC;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int e = awaitWritable(fd)) {
                return e;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

int writeAll(int fd, std::string_view bytes) noexcept {
    return writeOut(fd, bytes, false);
}

int writeAll(int fd, const Kept& bytes) noexcept {
    return writeOut(fd, bytes.view(), true);
}

}  // namespace platform
