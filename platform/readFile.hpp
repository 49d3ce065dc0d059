#pragma once

#include "platform/buffer.hpp"
#include "platform/error.hpp"
#include "platform/snapshot.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {

// The file taken whole: in `content`, or, where `snapshot` is taken, in a
// file only the process holds, and `content` is empty.
struct ReadResult {
    Buffer content;
    Snapshot snapshot;
    Error err;
};

// Takes the file at `path` whole. Where it opens as a regular file and
// standard output takes a range filled from its snapshot (fileRange.hpp), or
// is no regular file (sendFile.hpp), into a snapshot of it made in the
// working directory (snapshot.hpp), where the
// file system takes one; otherwise reads it up to end of file, going on after
// interruptions. On failure `err` is set and neither holds anything: "open" or
// "read", `path`, errno (EINTR where a call was interrupted more than
// Interrupted::atMost times in a row).
[[nodiscard]] ReadResult takeFile(const char* path) noexcept;

// The first room to reserve for a file that reports `reported` bytes: those,
// and the byte past them where the read sees end of file. 0 when no buffer
// can hold them, whatever the width of size_t.
[[nodiscard]] std::size_t sizeHint(std::uintmax_t reported) noexcept;

}  // namespace platform
