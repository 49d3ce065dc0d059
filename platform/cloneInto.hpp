#pragma once

namespace platform {

// What became of a clone: `taken` when the output holds the whole input at
// its offset, the offset past it; otherwise the output is as it was. `error`,
// where set, is the errno that left it otherwise: a clone taken whose offset
// could not be moved, or a refused one whose output could not be cut back.
struct Cloned {
    bool taken = false;
    int error = 0;
};

// Where `out` is a regular file open for writing, not appending, with nothing
// past its offset, asks its file system to share the extents of `in`, a
// regular file, from its start to its end of file, with `out` at that offset:
// one request, under both files' locks, which no writer of `in` can tear.
// Every refusal leaves `out` as it was: where a refused request still moved
// its size (no space left partway), it is cut back. Where the clone is taken,
// none of the bytes pass through memory.
[[nodiscard]] Cloned cloneInto(int out, int in) noexcept;

}  // namespace platform
