/*
 * Makes descriptors non-blocking and drains them, handing each piece read to a callback or
 * gathering them all in one string.
 */
#include "fd.hpp"

#include "check.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>

namespace test {

void setNonBlocking(int fd) {
    check(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0, "fcntl O_NONBLOCK");
}

void readLater(int fd, const Piece& take, std::size_t readSize) {
    if (fd < 0) {
        return;
    }
    std::vector<char> chunk(readSize);
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n > 0) {
            // The piece views `chunk`, which the next read overwrites: `take` must copy what it
            // keeps.
            take({chunk.data(), static_cast<std::size_t>(n)});
        } else if (n == 0 || errno == EAGAIN) {
            return;
        } else {
            // Interrupted by a signal: read again.
            check(errno == EINTR, "read");
        }
    }
}

std::string readToEnd(int fd) {
    std::string got;
    readLater(
        fd, [&](std::string_view piece) { got.append(piece); }, std::size_t{1} << 16);
    return got;
}

}  // namespace test
