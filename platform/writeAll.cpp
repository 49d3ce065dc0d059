#include "platform/writeAll.hpp"

#include "platform/io.hpp"

#include <algorithm>
#include <cerrno>

#include <poll.h>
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

}  // namespace

int writeAll(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), maxIo));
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

}  // namespace platform
