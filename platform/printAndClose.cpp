#include "platform/printAndClose.hpp"

#include "platform/fileRange.hpp"
#include "platform/sendFile.hpp"
#include "platform/writeAll.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// Closes standard output after `written`, the errno of the writes, and tells
// the first failure. `empty`: there were no bytes to write.
Error close(int written, bool empty) noexcept {
    if (written != 0) {
        return {"write", "/dev/stdout", written};
    }
    // The system call itself: a C library may turn EINTR from close into
    // success. Linux lets go of the descriptor even when close fails, so
    // nothing is retried, and EINTR is a failure like any other: whether the
    // bytes reached the file is then unknown. A pipe keeps the pages lent to
    // it whatever becomes of this end. With no bytes to write, a standard
    // output that was never open (EBADF) lost nothing.
    if (::syscall(SYS_close, STDOUT_FILENO) != 0 && !(errno == EBADF && empty)) {
        return {"write", "/dev/stdout", errno};
    }
    return {};
}

}  // namespace

Error printAndClose(const KeptText& text) noexcept {
    return close(lendOrWriteAll(STDOUT_FILENO, text), text.view().empty());
}

Error copyAndClose(const Snapshot& snapshot, const char* path) noexcept {
    if (!sendable(STDOUT_FILENO)) {
        return close(writeRange(STDOUT_FILENO, snapshot.fd, snapshot.length), snapshot.length == 0);
    }
    if (const Error e = sendFile(STDOUT_FILENO, snapshot.fd, static_cast<std::uint64_t>(snapshot.length), path)) {
        return e;
    }
    return close(0, snapshot.length == 0);
}

}  // namespace platform
