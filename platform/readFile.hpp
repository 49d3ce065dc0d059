#pragma once

#include "platform/buffer.hpp"
#include "platform/error.hpp"
#include "platform/snapshot.hpp"

#include <cstddef>
#include <cstdint>

namespace platform {

struct ReadResult {
    Buffer content;
    Snapshot snapshot;  // taken in place of `content` where standard output is no regular file
    Error err;
};

// Takes the file at `path` whole: where it opens as a regular file and the
// file system takes the clone of it into standard output (cloneInto.hpp), its
// bytes are there already and `content` is empty; otherwise reads it up to end
// of file, going on after interruptions. On failure `err` is set and `content`
// is empty: "open" or "read", `path`, errno (EINTR where a call was
// interrupted more than Interrupted::atMost times in a row), or "write",
// "/dev/stdout" where standard output could not be left as the clone should
// leave it.
[[nodiscard]] ReadResult cloneOrReadFile(const char* path) noexcept;

// The first room to reserve for a file that reports `reported` bytes: those,
// and the byte past them where the read sees end of file. 0 when no buffer
// can hold them, whatever the width of size_t.
[[nodiscard]] std::size_t sizeHint(std::uintmax_t reported) noexcept;

}  // namespace platform
