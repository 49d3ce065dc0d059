#include "platform/fileRange.hpp"

#include "platform/callLimits.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// The system calls themselves, through syscall(), which the program calls
// already: each function of the C library that it calls is one more to bind
// as a dynamic build starts. Each returns -1 on failure, with errno set. An
// offset goes through a pointer to 64 bits, or in two halves of a long each,
// which every architecture passes alike; the rest of a 64-bit offset is 0.
using Offset = std::int64_t;
static_assert(sizeof(off_t) == sizeof(Offset));

constexpr unsigned long low(Offset n) noexcept {
    return static_cast<unsigned long>(static_cast<std::uint64_t>(n));
}
constexpr unsigned long high(Offset n) noexcept {
    constexpr unsigned half = sizeof(long) * CHAR_BIT / 2;
    return static_cast<unsigned long>(static_cast<std::uint64_t>(n) >> half >> half);
}

// lseek(fd, by, SEEK_CUR): the offset it moved to.
Offset seekBy(int fd, Offset by) noexcept {
#ifdef __LP64__
    return ::syscall(SYS_lseek, fd, by, SEEK_CUR);
#else
    Offset at = 0;
    return ::syscall(SYS__llseek, fd, high(by), low(by), &at, SEEK_CUR) == 0 ? at : -1;
#endif
}

long copyRange(int from, Offset* fromAt, int to, Offset* toAt, std::size_t n) noexcept {
    return ::syscall(SYS_copy_file_range, from, fromAt, to, toAt, n, 0U);
}

// NOLINTNEXTLINE(readability-non-const-parameter): preadv writes into it, through the iovec
long readAt(int fd, char* into, std::size_t n, Offset at) noexcept {
    iovec piece{into, n};
    return ::syscall(SYS_preadv, fd, &piece, 1, low(at), high(at));
}

long writeAt(int fd, const char* from, std::size_t n, Offset at) noexcept {
    // iovec has no const form; pwritev only reads through it.
    iovec piece{const_cast<char*>(from), n};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    return ::syscall(SYS_pwritev, fd, &piece, 1, low(at), high(at));
}

// Whether the process may write files of any size (RLIMIT_FSIZE).
bool unlimitedFileSize() noexcept {
    struct {
        std::uint64_t current;
        std::uint64_t most;
    } limit{};
    return ::syscall(SYS_prlimit64, 0, RLIMIT_FSIZE, nullptr, &limit) == 0 && limit.current == ~std::uint64_t{0};
}

// The bytes of `from` at `fromAt` through a small buffer to `to` at `toAt`,
// up to `end` of `from`, for what the kernel would not copy between the two
// files itself: an output made immutable once open, which still takes writes.
int copyThroughBuffer(int from, Offset fromAt, int to, Offset toAt, Offset end) noexcept {
    // Not zeroed: what is read is written, and nothing else.
    char piece[std::size_t{64} << 10];
    Interrupted interrupted;
    while (fromAt < end) {
        const auto want = static_cast<std::size_t>(std::min<Offset>(end - fromAt, sizeof piece));
        const long got = readAt(from, piece, want, fromAt);
        if (got == 0) {
            // Nothing else writes the snapshot: only a failing file system ends it early.
            return EIO;
        }
        if (got < 0) {
            if (errno != EINTR || !interrupted.retry()) {
                return errno;
            }
            continue;
        }
        for (long done = 0; done < got;) {
            const long n = writeAt(to, piece + done, static_cast<std::size_t>(got - done), toAt);
            if (n > 0) {
                done += n;
                toAt += n;
                interrupted.moved();
            } else if (n == 0) {
                return ENOSPC;
            } else if (errno != EINTR || !interrupted.retry()) {
                return errno;
            }
        }
        fromAt += got;
    }
    return 0;
}

}  // namespace

bool takesRange(int out, dev_t device) noexcept {
    // What every other output costs: a pipe, a socket or a terminal has no
    // offset, and one system call says so.
    if (seekBy(out, 0) < 0) {
        return false;
    }
    struct stat st {};
    if (::fstat(out, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device) {
        return false;
    }
    const int flags = ::fcntl(out, F_GETFL);
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && (flags & O_APPEND) == 0 && unlimitedFileSize();
}

int writeRange(int out, int from, off_t length) noexcept {
    if (length == 0) {
        return 0;
    }
    const Offset end = seekBy(out, length);
    if (end < 0) {
        return errno;
    }
    Offset fromAt = 0;
    Offset toAt = end - length;
    Interrupted interrupted;
    while (fromAt < length) {
        const auto want = static_cast<std::size_t>(std::min<Offset>(length - fromAt, maxPerCall));
        const long n = copyRange(from, &fromAt, out, &toAt, want);
        if (n > 0) {
            interrupted.moved();
        } else if (n < 0 && errno == EINTR) {
            if (!interrupted.retry()) {
                return EINTR;
            }
        } else {
            // The rest goes through memory, which tells the failure if it is real.
            return copyThroughBuffer(from, fromAt, out, toAt, length);
        }
    }
    return 0;
}

}  // namespace platform
