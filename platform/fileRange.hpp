#pragma once

#include <sys/types.h>

namespace platform {

// Whether `out` takes a range of its own filled from a snapshot
// (snapshot.hpp) of a file on the file system `device`: a regular file of it,
// open for writing, not appending, written by a process with no limit on the
// size of its files, where a write would stop short and leave the offset
// there. Each is a property of the open file or of the process, which no
// other writer of `out` changes.
[[nodiscard]] bool takesRange(int out, dev_t device) noexcept;

// Writes the `length` bytes of `from`, from its start, to `out`, a file that
// takesRange, where one write of them would put them: it takes their range at
// the shared offset of `out` in one move of the offset past them, under the
// lock a write takes, so that another writer of the same open file writes
// before or after the range, never into it; then fills that range only, at
// explicit offsets, and nothing is ever cut back. Returns 0 or the errno that
// ended it; once the range is taken the offset stays past it, whatever the
// range then holds.
[[nodiscard]] int writeRange(int out, int from, off_t length) noexcept;

}  // namespace platform
