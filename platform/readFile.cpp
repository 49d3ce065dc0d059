#include "platform/readFile.hpp"

#include "platform/callLimits.hpp"
#include "platform/fileRange.hpp"
#include "platform/sendFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// The first room for a file that tells no size (a FIFO, most of /proc), and the
// least asked for whenever the buffer is full; Buffer::reserve doubles it where
// it can.
constexpr std::size_t step = std::size_t{64} << 10;

// A file that tells its size is read in pieces this large, each backed with
// memory just before the read fills it: the pages are still in the cache
// from being zeroed when the copy lands in them.
constexpr std::size_t piece = std::size_t{512} << 10;

// A file that tells a size no larger than this is left to fault its few pages
// in as they are filled, which costs less than one more call.
constexpr std::size_t faultInUpTo = std::size_t{64} << 10;

// fstat fails with EOVERFLOW on a file past 2 GiB, or one dated after 2038,
// unless both are 64 bits wide (CMakeLists.txt asks for them).
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8, "64-bit file sizes and times");

int readAll(int fd, const struct stat& st, Buffer& content) noexcept {
    // The reported size only sizes the first buffer: /proc files report 0, a
    // file may grow or shrink while it is read, and a file system may report a
    // size it does not hold, so end of file decides. Where no buffer of the
    // reported size can be had, the file is read as one that tells no size.
    const std::size_t hint =
        S_ISREG(st.st_mode) && st.st_size > 0 ? sizeHint(static_cast<std::uintmax_t>(st.st_size)) : 0;
    const bool sized = hint != 0 && content.reserve(hint) == 0;
    if (!sized) {
        if (const int e = content.reserve(step)) {
            return e;
        }
    }
    const bool prefault = sized && hint > faultInUpTo;
    Interrupted interrupted;
    for (;;) {
        if (content.spare().empty()) {
            if (const int e = content.reserve(step)) {
                return e;
            }
        }
        const auto room = content.spare();
        std::size_t want = std::min(room.size(), maxPerCall);
        if (prefault) {
            want = std::min(want, piece);
            content.populate(want);
        }
        const ssize_t n = ::read(fd, room.data(), want);
        if (n > 0) {
            content.commit(static_cast<std::size_t>(n));
            interrupted.moved();
        } else if (n == 0) {
            return 0;
        } else if (errno != EINTR || !interrupted.retry()) {
            return errno;
        }
    }
}

// Into a snapshot where the file system takes one and standard output is
// sent one or takes a range filled from one; otherwise into memory.
int takeWhole(int fd, const struct stat& st, ReadResult& result) noexcept {
    if (S_ISREG(st.st_mode) && mayShareExtents(fd) &&
        (sendable(STDOUT_FILENO) || takesRange(STDOUT_FILENO, st.st_dev))) {
        result.snapshot = takeSnapshot(".", fd);
        if (result.snapshot.taken() || result.snapshot.error != 0) {
            return result.snapshot.error;
        }
    }
    return readAll(fd, st, result.content);
}

}  // namespace

std::size_t sizeHint(std::uintmax_t reported) noexcept {
    if (reported >= Buffer::maxSize) {
        return 0;
    }
    return static_cast<std::size_t>(reported) + 1;
}

ReadResult takeFile(const char* path) noexcept {
    ReadResult result;
    int fd = -1;
    Interrupted interrupted;
    do {
        fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR && interrupted.retry());
    if (fd < 0) {
        result.err = {"open", path, errno};
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.err = {"read", path, errno};
    } else if (const int e = takeWhole(fd, st, result)) {
        result.err = {"read", path, e};
        result.content = Buffer{};
    }
    // Nothing was written through this descriptor, so closing it can lose
    // nothing; and on Linux it is closed even when close reports EINTR.
    ::close(fd);
    return result;
}

}  // namespace platform
