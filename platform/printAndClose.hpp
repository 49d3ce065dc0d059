#pragma once

#include "platform/buffer.hpp"
#include "platform/error.hpp"
#include "platform/snapshot.hpp"

namespace platform {

// Writes `text` to standard output as it is, with nothing added, then closes
// standard output and checks the close: some file systems (NFS, many FUSE
// ones) take every write and report a failure only when the file is closed.
// A failure of either is an Error of "write" on "/dev/stdout". Called once,
// with the last output.
[[nodiscard]] Error printAndClose(const KeptText& text) noexcept;

// The same for the bytes of `snapshot`, into a standard output that
// takesRange (fileRange.hpp): written as writeRange writes them.
[[nodiscard]] Error copyAndClose(const Snapshot& snapshot) noexcept;

}  // namespace platform
