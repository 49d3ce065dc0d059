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

// The same for the bytes of `snapshot`, taken from the file at `path`: into
// a standard output that takesRange (fileRange.hpp), written as writeRange
// writes them; into one that is sendable, put out as sendFile puts them
// (sendFile.hpp), a failure to read the snapshot an Error of "read" on `path`.
[[nodiscard]] Error copyAndClose(const Snapshot& snapshot, const char* path) noexcept;

}  // namespace platform
