#include "platform/writeAll.hpp"

#include "platform/moveLoops.hpp"

#include <cstdint>

#include <fcntl.h>  // vmsplice
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// Every byte that leaves the process from memory goes through here, or through lend.
int copy(int fd, std::string_view bytes) noexcept {
    std::uint64_t left = bytes.size();
    return copyLoop(fd, left, [fd, from = bytes.data()](std::uint64_t done, std::size_t count, unsigned /*flags*/) {
        return ::write(fd, from + done, count);
    });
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
// gone. Where the pipe can't be lent pages (ENOSYS, EINVAL, EPERM under a
// filter), the rest is left to copy, as pipeLoop says.
int lend(int fd, std::string_view& bytes) noexcept {
    std::uint64_t left = bytes.size();
    const int e = pipeLoop(fd, left, [&](std::uint64_t done, std::size_t count, unsigned flags) {
        // iovec has no const form; vmsplice only reads through it.
        char* const from = const_cast<char*>(bytes.data() + done);  // NOLINT(cppcoreguidelines-pro-type-const-cast)
        iovec piece{from, count};
        return ::vmsplice(fd, &piece, 1, flags);
    });
    bytes.remove_prefix(bytes.size() - static_cast<std::size_t>(left));
    return e;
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
