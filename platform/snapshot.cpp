#include "platform/snapshot.hpp"

#include "platform/callLimits.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/fs.h>)
#include <linux/fs.h>
#endif

namespace platform {

namespace {

// The kernel's request to share one file's extents whole (linux/fs.h, which a
// musl build has no copy of); _IOW encodes it as the architecture does.
constexpr unsigned long cloneRequest = _IOW(0x94, 9, int);
#ifdef FICLONE
static_assert(cloneRequest == FICLONE);
#endif

// ext2, ext3 and ext4 share one number; tmpfs's. Neither shares extents.
constexpr unsigned long extMagic = 0xef53;
constexpr unsigned long tmpfsMagic = 0x01021994;

// One attempt: the snapshot, or -1 where the clone failed (errno set), the
// unnamed file then gone with its descriptor.
int cloneOnce(const char* folder, int in) noexcept {
    const int fd = ::open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    // The system call itself: one function of the C library fewer to bind as
    // a dynamic build starts.
    if (::syscall(SYS_ioctl, fd, cloneRequest, static_cast<long>(in)) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    return fd;
}

}  // namespace

// The system call itself, with the C library's own struct, as the C library's
// function makes it; where it fails, the clone is tried.
bool mayShareExtents(int in) noexcept {
    struct statfs fs {};
#ifdef __LP64__
    const long got = ::syscall(SYS_fstatfs, in, &fs);
#else
    const long got = ::syscall(SYS_fstatfs64, in, sizeof fs, &fs);
#endif
    const auto type = static_cast<unsigned long>(fs.f_type);
    return got != 0 || (type != extMagic && type != tmpfsMagic);
}

Snapshot takeSnapshot(const char* folder, int in) noexcept {
    // An interrupted clone may have taken part of the file: each attempt
    // starts from a fresh unnamed file.
    int fd = -1;
    Interrupted interrupted;
    do {
        fd = cloneOnce(folder, in);
    } while (fd < 0 && errno == EINTR && interrupted.retry());
    if (fd < 0) {
        return {.error = errno == EINTR ? EINTR : 0};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return {.error = e};
    }
    return {.fd = fd, .length = st.st_size};
}

}  // namespace platform
