/*
 * Tells whether a full descriptor can be waited on, and does the waiting: waits_, the count
 * without progress, sets both the pause and the giving up.
 */
#include "platform/nonBlockingWait.hpp"

#include "platform/callLimits.hpp"

#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

namespace platform {

bool waitsForRoom(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    return flags >= 0 && (flags & O_NONBLOCK) != 0 && ::fstat(fd, &st) == 0 && !S_ISREG(st.st_mode) &&
           !S_ISBLK(st.st_mode) && !S_ISDIR(st.st_mode);
}

int NonBlockingWait::await(int fd) noexcept {
    if (waits_ == stallsAtMost) {
        return EAGAIN;
    }
    Interrupted interrupted;
    if (waits_ > 0) {
        // The second wait pauses 1 ms and the eighth 64 ms, so tv_nsec stays under a second.
        const long ms = 1L << (waits_ - 1);
        timespec pause{0, ms * 1000000L};
        // An interrupted nanosleep leaves the unslept time in pause, so a retry sleeps only that.
        while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            if (!interrupted.retry()) {
                return EINTR;
            }
        }
    }
    ++waits_;
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR || !interrupted.retry()) {
            return errno;
        }
    }
    // Errors that poll sees are left to the next call to report.
    return 0;
}

}  // namespace platform
