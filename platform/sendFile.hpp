#pragma once

#include "platform/error.hpp"

#include <cstdint>

namespace platform {

// Puts out the `length` bytes of `in`, a regular file that nothing else
// writes or cuts, from its offset on, to `out`, which is not a regular file,
// as a write of them from memory would, but without them passing through the
// process's memory: a pipe is given the file's own pages (splice); a stream
// socket, a terminal or a device is sent them by the kernel (sendfile), or,
// where it refuses, they are read in small pieces and written; a datagram or
// seqpacket socket gets them in one write, from a mapping of the file, so that
// they stay one message. The waits, the retries and the failures are those of
// writeAll.hpp. A failure to read `in` is an Error of "read" on `path`, any
// other one of "write" on "/dev/stdout"; what went out before it stays out.
[[nodiscard]] Error sendFile(int out, int in, std::uint64_t length, const char* path) noexcept;

// Whether sendFile puts bytes out to `out`: it is open, and no regular file.
[[nodiscard]] bool sendable(int out) noexcept;

}  // namespace platform
