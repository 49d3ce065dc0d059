#include "platform/cloneInto.hpp"

#include <bit>
#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

namespace platform {

namespace {

// The kernel's struct file_clone_range and its request (linux/fs.h, which a
// musl build has no copy of); _IOW encodes it as the architecture does.
struct CloneRange {
    std::int64_t srcFd;
    std::uint64_t srcOffset;
    std::uint64_t srcLength;  // 0: to end of file, as the kernel finds it under the locks
    std::uint64_t destOffset;
};
constexpr unsigned long cloneRequest = _IOW(0x94, 13, CloneRange);
#ifdef FICLONERANGE
static_assert(cloneRequest == FICLONERANGE && sizeof(CloneRange) == sizeof(file_clone_range));
#endif

using Offset = std::int64_t;

// The system calls themselves, through syscall(), which the program calls
// already: each function of the C library that it calls is one more to bind
// as a dynamic build starts. An offset goes whole where a register holds it,
// and in halves on the 32-bit targets whose convention is written here; on
// any other target the calls fail with ENOSYS, and the clone is never asked
// for. Each returns -1 on failure, with errno set.
#if defined(SYS__llseek) && defined(SYS_ftruncate64) && \
    (defined(__i386__) || defined(__ARM_EABI__) || (defined(__mips__) && _MIPS_SIM == _ABIO32))
constexpr std::uint32_t high(Offset n) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) >> 32);
}
constexpr std::uint32_t low(Offset n) noexcept {
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(n));
}

// lseek: the offset it moved to.
Offset seek(int fd, Offset to, int whence) noexcept {
    Offset at = 0;
    return ::syscall(SYS__llseek, fd, high(to), low(to), &at, whence) == 0 ? at : -1;
}

// ftruncate. The halves in the order of the target's bytes; Arm's EABI and
// MIPS's o32 take them in an even pair of registers, after one left unused.
long cutTo(int fd, Offset size) noexcept {
    static_assert(std::endian::native == std::endian::little, "the halves in little-endian order");
#ifdef __i386__
    return ::syscall(SYS_ftruncate64, fd, low(size), high(size));
#else
    return ::syscall(SYS_ftruncate64, fd, 0, low(size), high(size));
#endif
}
#elif defined(__LP64__)
Offset seek(int fd, Offset to, int whence) noexcept {
    return ::syscall(SYS_lseek, fd, to, whence);
}

long cutTo(int fd, Offset size) noexcept {
    return ::syscall(SYS_ftruncate, fd, size);
}
#else
Offset seek(int /*fd*/, Offset /*to*/, int /*whence*/) noexcept {
    errno = ENOSYS;
    return -1;
}

long cutTo(int /*fd*/, Offset /*size*/) noexcept {
    errno = ENOSYS;
    return -1;
}
#endif

}  // namespace

Cloned cloneInto(int out, int in) noexcept {
    // What every other output costs: a pipe, a socket or a terminal has no offset.
    const Offset offset = seek(out, 0, SEEK_CUR);
    if (offset < 0) {
        return {};
    }
    // The kernel refuses an appending descriptor, and the size seen after that
    // refusal could be another appender's.
    struct stat before {};
    const int flags = ::fcntl(out, F_GETFL);
    if (flags < 0 || (flags & O_APPEND) != 0 || (flags & O_ACCMODE) == O_RDONLY || ::fstat(out, &before) != 0 ||
        !S_ISREG(before.st_mode) || before.st_size > offset) {
        return {};
    }
    CloneRange range{in, 0, 0, static_cast<std::uint64_t>(offset)};
    const bool taken = ::syscall(SYS_ioctl, out, cloneRequest, &range) == 0;
    struct stat after {};
    if (::fstat(out, &after) != 0) {
        return {taken, errno};
    }
    if (taken) {
        // The cloned length is the size less the offset: none where the input
        // was empty.
        return {true, after.st_size > offset && seek(out, after.st_size, SEEK_SET) < 0 ? errno : 0};
    }
    return {false, after.st_size != before.st_size && cutTo(out, before.st_size) != 0 ? errno : 0};
}

}  // namespace platform
