#include "platform/sendFile.hpp"

#include "platform/callLimits.hpp"
#include "platform/moveLoops.hpp"
#include "platform/writeAll.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The system calls themselves, through syscall(), which the program calls
// already: each function of the C library that it calls is one more to bind
// as a dynamic build starts. Every call reads `in` at its own offset, so that
// no call passes an offset, which 32-bit targets would split each their own
// way.
ssize_t spliceInto(int out, int in, std::size_t count, unsigned flags) noexcept {
    return ::syscall(SYS_splice, in, nullptr, out, nullptr, count, flags);
}

ssize_t sendInto(int out, int in, std::size_t count) noexcept {
#ifdef SYS_sendfile64
    return ::syscall(SYS_sendfile64, out, in, nullptr, count);
#else
    return ::syscall(SYS_sendfile, out, in, nullptr, count);
#endif
}

// Drops the snapshot's pages from the cache 32 MiB at a time, 64 MiB behind
// what went, so that the pipe is given pages recycled warm rather than fresh
// ones (bench/log.md, L36); a page a pipe still holds stays. Only where the
// offsets pass whole: 32-bit targets split them each their own way.
void dropSent([[maybe_unused]] int in, std::uint64_t done, std::uint64_t& dropped) noexcept {
    constexpr std::uint64_t window = std::uint64_t{32} << 20;
    if (done < dropped + 2 * window) {
        return;
    }
#if defined(__LP64__) && defined(SYS_fadvise64)
    (void)::syscall(SYS_fadvise64, in, static_cast<long>(dropped), static_cast<long>(window), POSIX_FADV_DONTNEED);
#endif
    dropped += window;
}

// A socket whose every write is a message of its own, which only the whole
// input in one write keeps whole; true too where the type can't be told.
bool takesMessages(int fd, const struct stat& st) noexcept {
    if (!S_ISSOCK(st.st_mode)) {
        return false;
    }
    int type = 0;
    socklen_t size = sizeof type;
#ifdef SYS_getsockopt
    return ::syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM;
#else
    return true;
#endif
}

Error writeFailed(int e) noexcept {
    return {"write", "/dev/stdout", e};
}

// The rest read into a small buffer, a piece at a time, and written.
Error inPieces(int out, int in, std::uint64_t left, const char* path) noexcept {
    static char piece[std::size_t{64} << 10];
    Interrupted interrupted;
    while (left > 0) {
        const ssize_t n = ::read(in, piece, static_cast<std::size_t>(std::min<std::uint64_t>(left, sizeof piece)));
        if (n > 0) {
            if (const int e = writeAll(out, {piece, static_cast<std::size_t>(n)})) {
                return writeFailed(e);
            }
            left -= static_cast<std::uint64_t>(n);
            interrupted.moved();
        } else if (n == 0) {
            // Shorter than its length: nothing else writes it, so something cut it.
            return {"read", path, ENODATA};
        } else if (errno != EINTR || !interrupted.retry()) {
            return {"read", path, errno};
        }
    }
    return {};
}

// All of it in one write, from a mapping that only this write reads.
Error whole(int out, int in, std::uint64_t length, const char* path) noexcept {
    if (length == 0) {
        return {};
    }
    if (length > SIZE_MAX) {
        return {"read", path, ENOMEM};
    }
    const auto size = static_cast<std::size_t>(length);
    void* const p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, in, 0);
    if (p == MAP_FAILED) {
        return {"read", path, errno};
    }
    const int e = writeAll(out, {static_cast<const char*>(p), size});
    ::munmap(p, size);
    return e != 0 ? writeFailed(e) : Error{};
}

}  // namespace

Error sendFile(int out, int in, std::uint64_t length, const char* path) noexcept {
    struct stat st {};
    const bool known = ::fstat(out, &st) == 0;
    if (known && takesMessages(out, st)) {
        return whole(out, in, length, path);
    }
    std::uint64_t left = length;
    std::uint64_t dropped = 0;
    const int e = known && S_ISFIFO(st.st_mode)
                      ? pipeLoop(out, left,
                                 [&](std::uint64_t done, std::size_t count, unsigned flags) {
                                     dropSent(in, done, dropped);
                                     return spliceInto(out, in, count, flags);
                                 })
                      : copyLoop(out, left, [&](std::uint64_t /*done*/, std::size_t count, unsigned /*flags*/) {
                            return sendInto(out, in, count);
                        });
    // A failed wait, or interruptions past the bound, while a pipe was given
    // pages; any other failure is told by the pieces that follow, if it is real.
    if (e != 0 && S_ISFIFO(st.st_mode)) {
        return writeFailed(e);
    }
    return inPieces(out, in, left, path);
}

bool sendable(int out) noexcept {
    struct stat st {};
    return ::fstat(out, &st) == 0 && !S_ISREG(st.st_mode);
}

}  // namespace platform
