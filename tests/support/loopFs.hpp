#pragma once

#include "tempDir.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace test {

// The file systems the cases mount: two that share extents between files (a
// clone), XFS and btrfs, and two that never do, ext4 and tmpfs.
enum class FsType { xfs, btrfs, ext4, tmpfs };

std::string nameOf(FsType type);
void PrintTo(FsType type, std::ostream* os);

// Names the case of a row of a table run on each file system: "Xfs" or
// "Btrfs", then the row's name.
struct OnEach {
    template <typename Row>
    std::string operator()(const testing::TestParamInfo<std::tuple<FsType, Row>>& info) const {
        const auto& [type, row] = info.param;
        return (type == FsType::xfs ? "Xfs" : "Btrfs") + std::string(row.name);
    }
};
inline constexpr OnEach onEach;

// A small file system of `type`, made by its mkfs with `mkfsOptions` in an
// image in `dir`, and mounted from a loop device on `dir`/mnt, with
// `mountOptions`, for as long as this lives; tmpfs, which has no mkfs or
// device, is mounted alone. The mount is in this process's
// own mount namespace, so that nothing of it outlives the process even where
// the process is killed; the loop device lets go of the image once the file
// system is unmounted. Where the machine refuses a step, nothing is mounted
// and refused() names the step and the refusal; any other failure throws.
class LoopFs {
public:
    LoopFs(const TempDir& dir, FsType type, const std::vector<std::string>& mkfsOptions = {},
           const std::string& mountOptions = {});
    LoopFs(const LoopFs&) = delete;
    LoopFs& operator=(const LoopFs&) = delete;
    LoopFs(LoopFs&&) = delete;
    LoopFs& operator=(LoopFs&&) = delete;
    ~LoopFs();

    [[nodiscard]] const std::string& refused() const { return refused_; }
    [[nodiscard]] const std::filesystem::path& path() const { return mnt_; }

    // Takes all the room left in it, then gives back what `spare`, a file of
    // it, holds: all its free blocks, then its metadata's, to the last clone of
    // `input` that it finds room for; then `spare` is removed.
    void fillAllBut(const std::filesystem::path& spare, const std::filesystem::path& input) const;

private:
    std::filesystem::path mnt_;
    std::string refused_;
    bool mounted_ = false;
};

// Writes `block`, a whole block of the file system's, to `path`, then clones
// the file into itself at its end `doublings` times: a file of 2^doublings
// extents, which a clone takes in as many steps, that all share one block.
void writeManyExtents(const std::filesystem::path& path, std::string_view block, unsigned doublings);

// Clones the first `length` bytes of `from` into `to`, made anew (0: to the
// end of `from`).
void cloneFile(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t length);

// Empty where this process may mount on a loop device: it has a mount
// namespace of its own, which it makes once, and may open /dev/loop-control;
// otherwise what was refused. A table that needs this says Mount in its
// instantiation (labels.hpp); what a file system's own tools or mount refuse, LoopFs tells.
std::string loopMountRefused();

// Sets the attributes `flags` of the inode `fd` is open on (FS_IOC_SETFLAGS:
// FS_IMMUTABLE_FL, FS_NOCOW_FL), beside those it has.
void addAttributes(int fd, unsigned flags);

}  // namespace test
