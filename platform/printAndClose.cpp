#include "platform/printAndClose.hpp"

#include "platform/sendFile.hpp"
#include "platform/writeAll.hpp"

#include <cerrno>
#include <cstdint>

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

Error closeOutput(bool wroteNothing) noexcept {
    // The system call itself: a C library may turn EINTR from close into
    // success. Linux lets go of the descriptor even when close fails, so
    // nothing is retried, and EINTR is a failure like any other: whether the
    // bytes reached the file is then unknown. A pipe keeps the pages lent to
    // it whatever becomes of this end. With no bytes to write, a standard
    // output that was never open (EBADF) lost nothing.
    if (::syscall(SYS_close, STDOUT_FILENO) != 0 && !(errno == EBADF && wroteNothing)) {
        return {"write", "/dev/stdout", errno};
    }
    return {};
}

}  // namespace

Error printAndClose(const KeptText& text) noexcept {
    if (const int e = lendOrWriteAll(STDOUT_FILENO, text)) {
        return {"write", "/dev/stdout", e};
    }
    return closeOutput(text.view().empty());
}

Error sendAndClose(const Snapshot& snapshot, const char* path) noexcept {
    if (const Error e = sendFile(STDOUT_FILENO, snapshot.fd, static_cast<std::uint64_t>(snapshot.length), path)) {
        return e;
    }
    return closeOutput(snapshot.length == 0);
}

}  // namespace platform
