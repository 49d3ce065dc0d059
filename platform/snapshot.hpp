#pragma once

#include <sys/types.h>

namespace platform {

// The whole of a file, taken at one moment into a file that only this process
// holds. `fd` is -1 where the file system refused it, which leaves nothing of
// the attempt anywhere; `error`, where set, is the errno that ended an attempt
// that found no answer (EINTR more than Interrupted::atMost times in a row, a
// snapshot whose length can't be learned), and `fd` is then -1 too.
struct Snapshot {
    int fd = -1;       // open for reading and writing until the process ends
    off_t length = 0;  // its end of file, as the snapshot holds it

    int error = 0;

    [[nodiscard]] bool taken() const noexcept { return fd >= 0; }
};

// Takes `in`, a regular file, from its start to its end of file, into an
// unnamed file made in `folder` (O_TMPFILE), in one request that shares its
// extents (FICLONE): under the file's lock, so no writer of `in` tears it, and
// none of the bytes pass through memory. Refused where `folder` can't hold an
// unnamed file, or is on another file system than `in`, or its file system
// can't share extents.
[[nodiscard]] Snapshot takeSnapshot(const char* folder, int in) noexcept;

// False where `in` is on ext2, ext3, ext4 or tmpfs, the commonest file systems
// that never share extents, in one call: there, making the unnamed file only
// to be refused costs more than the rest of a small run's calls together
// (bench/README.md, L27), so a run asks this before anything else the
// snapshot needs.
[[nodiscard]] bool mayShareExtents(int in) noexcept;

}  // namespace platform
