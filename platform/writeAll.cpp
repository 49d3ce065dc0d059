#include "platform/writeAll.hpp"

#include "platform/callLimits.hpp"
#include "platform/nonBlockingWait.hpp"
#include "platform/pipeWait.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>  // vmsplice
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// Every byte that leaves the process goes through here, or through lend.
int copy(int fd, std::string_view bytes) noexcept {
    NonBlockingWait full;
    Interrupted interrupted;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), std::min(bytes.size(), maxPerCall));
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            full.moved();
            interrupted.moved();
        } else if (n == 0) {
            // Taking nothing while asked for something is how a device says it
            // is full; going round again would never end.
            return ENOSPC;
        } else if (errno == EAGAIN && waitsForRoom(fd)) {
            if (const int e = full.await(fd)) {
                return e;
            }
        } else if (errno != EINTR || !interrupted.retry()) {
            return errno;
        }
    }
    return 0;
}

// Only a pipe open for writing may be lent pages: on one open only for
// reading, vmsplice would move bytes the other way, out of the pipe.
bool lendable(int fd, std::size_t size) noexcept {
    struct stat st {};
    const int flags = size >= lendAtLeast ? ::fcntl(fd, F_GETFL) : -1;
    return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Lends the pages of `bytes` to the pipe `fd` (vmsplice), dropping from
// `bytes` what the pipe took; its reader may read them after this process is
// gone. Returns 0 when every byte went, or when the pipe can't be lent pages
// (ENOSYS, EINVAL, EPERM under a filter): the rest is then left to copy,
// which tells the failure if it is real; EINTR past Interrupted::atMost, and a
// failed wait, are failures of their own. While the pipe is full, the CPU is
// yielded or the call sleeps as PipeWait says, and poll waits for room.
int lend(int fd, std::string_view& bytes) noexcept {
    PipeWait wait;
    NonBlockingWait full;
    Interrupted interrupted;
    while (!bytes.empty()) {
        // iovec has no const form; vmsplice only reads through it.
        char* const from = const_cast<char*>(bytes.data());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        iovec piece{from, std::min(bytes.size(), maxPerCall)};
        const ssize_t n = ::vmsplice(fd, &piece, 1, wait.startCall() ? 0 : SPLICE_F_NONBLOCK);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            wait.moved();
            full.moved();
            interrupted.moved();
        } else if (n < 0 && errno == EAGAIN) {
            if (wait.yieldOnFull()) {
                (void)::sched_yield();
            } else if (const int e = full.await(fd)) {
                return e;
            }
        } else if (n == 0 || errno != EINTR) {
            return 0;
        } else if (!interrupted.retry()) {
            return EINTR;
        }
    }
    return 0;
}

}  // namespace

int writeAll(int fd, std::string_view bytes) noexcept {
    return copy(fd, bytes);
}

int lendOrWriteAll(int fd, const KeptText& bytes) noexcept {
    std::string_view rest = bytes.view();
    if (lendable(fd, rest.size())) {
        if (const int e = lend(fd, rest)) {
            return e;
        }
    }
    return copy(fd, rest);
}

}  // namespace platform
