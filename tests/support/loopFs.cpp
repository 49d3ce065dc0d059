#include "loopFs.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "labels.hpp"
#include "program.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace test {

namespace {

std::string refusal(const std::string& step) {
    return step + ": " + std::strerror(errno);
}

// `name` on PATH, or in the folders of the system's own programs, which a
// user's PATH may leave out; empty where it is in none.
std::filesystem::path systemProgram(const std::string& name) {
    if (auto found = onPath(name); !found.empty()) {
        return found;
    }
    for (const char* dir : {"/usr/sbin", "/sbin"}) {
        if (auto candidate = std::filesystem::path(dir) / name; ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

// Runs `argv` to its end, its output and errors into one pipe; returns them,
// and throws where it fails.
std::string runTool(std::vector<std::string> argv) {
    auto args = pointers(argv);
    int ends[2] = {-1, -1};
    check(::pipe2(ends, O_CLOEXEC) == 0, "pipe2");
    const Fd from{ends[0]};
    Fd to{ends[1]};
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        const int devNull = ::open("/dev/null", O_RDONLY);
        if (devNull < 0 || ::dup2(devNull, 0) < 0 || ::dup2(to.get(), 1) < 0 || ::dup2(to.get(), 2) < 0) {
            ::_exit(126);
        }
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    to.reset();
    std::string said;
    std::array<char, 4096> chunk{};
    for (ssize_t n = 0; (n = ::read(from.get(), chunk.data(), chunk.size())) != 0;) {
        check(n > 0 || errno == EINTR, "reading " + argv[0] + "'s output");
        said.append(chunk.data(), static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        check(errno == EINTR, "waitpid");
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(argv[0] + " failed (status " + std::to_string(status) + "): " + said);
    }
    return said;
}

// A loop device, `name`, that reads and writes `image` and lets go of it at
// its last close, once it was mounted (LO_FLAGS_AUTOCLEAR); empty, or the
// refusal.
std::string attach(const std::filesystem::path& image, Fd& device, std::string& name) {
    const Fd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)};
    if (control.get() < 0) {
        return refusal("open /dev/loop-control");
    }
    const Fd backing{::open(image.c_str(), O_RDWR | O_CLOEXEC)};
    check(backing.get() >= 0, "open " + image.string());
    // Another process may take the free device first: EBUSY, and another is found.
    for (int tries = 0; tries < 20; ++tries) {
        const int n = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (n < 0) {
            return refusal("LOOP_CTL_GET_FREE");
        }
        name = "/dev/loop" + std::to_string(n);
        device = Fd{::open(name.c_str(), O_RDWR | O_CLOEXEC)};
        if (device.get() < 0) {
            return refusal("open " + name);
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(backing.get());
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
            return "";
        }
        if (errno != EBUSY) {
            return refusal("LOOP_CONFIGURE " + name);
        }
        device.reset();
    }
    return "no free loop device after 20 tries: others took each one first";
}

// The least image each mkfs takes.
std::uint64_t imageSize(FsType type) {
    return type == FsType::xfs ? std::uint64_t{300} << 20 : std::uint64_t{128} << 20;
}

// Each file system's name, and the package of its mkfs, in FsType's order.
struct Kind {
    const char* name;
    const char* package;
};
constexpr std::array<Kind, 4> kinds{
    {{"xfs", "xfsprogs"}, {"btrfs", "btrfs-progs"}, {"ext4", "e2fsprogs"}, {"tmpfs", ""}}};

const Kind& kindOf(FsType type) {
    return kinds.at(static_cast<std::size_t>(type));
}

}  // namespace

std::string loopMountRefused() {
    // The namespace's mounts go with it, and nothing of the system's
    // propagates into it.
    static const std::string refused = [] {
        if (::unshare(CLONE_NEWNS) != 0) {
            return refusal("unshare(CLONE_NEWNS), a mount namespace of the test's own (mounting needs root)");
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return refusal(
                "making the test's mounts private (mount --make-rprivate /; in a chroot, / is no mount "
                "point)");
        }
        if (const Fd control{::open("/dev/loop-control", O_RDWR | O_CLOEXEC)}; control.get() < 0) {
            return refusal("open /dev/loop-control");
        }
        return std::string();
    }();
    return refused;
}

std::string nameOf(FsType type) {
    return kindOf(type).name;
}

void PrintTo(FsType type, std::ostream* os) {
    *os << nameOf(type);
}

LoopFs::LoopFs(const TempDir& dir, FsType type, const std::vector<std::string>& mkfsOptions,
               const std::string& mountOptions)
    : mnt_(dir.path() / "mnt") {
    expectDeclared(Need::mount, "mounts a file system on a loop device");
    if (refused_ = loopMountRefused(); !refused_.empty()) {
        return;
    }
    const std::string kind = nameOf(type);
    std::filesystem::create_directory(mnt_);
    if (type == FsType::tmpfs) {
        if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, mountOptions.c_str()) != 0) {
            refused_ = refusal("mount -t tmpfs on " + mnt_.string());
            return;
        }
        mounted_ = true;
        return;
    }
    const auto mkfs = systemProgram("mkfs." + kind);
    if (mkfs.empty()) {
        refused_ = "mkfs." + kind + " is not on PATH, nor in /usr/sbin or /sbin: install " + kindOf(type).package;
        return;
    }
    const auto image = dir.sparse("fs.img", imageSize(type));
    std::vector<std::string> argv{mkfs.string(), "-q"};
    argv.insert(argv.end(), mkfsOptions.begin(), mkfsOptions.end());
    argv.push_back(image.string());
    runTool(argv);
    Fd device;
    std::string name;
    if (refused_ = attach(image, device, name); !refused_.empty()) {
        return;
    }
    if (::mount(name.c_str(), mnt_.c_str(), kind.c_str(), 0, mountOptions.c_str()) != 0) {
        refused_ = refusal("mount -t " + kind + " " + name + " on " + mnt_.string());
        return;
    }
    mounted_ = true;
}

LoopFs::~LoopFs() {
    // Detached where something still holds a file of it, and unmounted once
    // that lets go: then the loop device does too.
    if (mounted_ && ::umount2(mnt_.c_str(), 0) != 0) {
        ::umount2(mnt_.c_str(), MNT_DETACH);
    }
}

void LoopFs::fillAllBut(const std::filesystem::path& spare, const std::filesystem::path& input) const {
    const auto room = mnt_ / "room";
    std::filesystem::create_directory(room);
    // Made while there is room to make them: a clone needs less than a new file.
    std::vector<Fd> fillers;
    for (int i = 0; i < 16; ++i) {
        const auto name = room / ("clone" + std::to_string(i));
        fillers.emplace_back(::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        check(fillers.back().get() >= 0, "open " + name.string());
    }
    // The free blocks, in ever smaller pieces, to the last one.
    const auto blocks = room / "blocks";
    const Fd data{::open(blocks.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
    check(data.get() >= 0, "open " + blocks.string());
    off_t at = 0;
    for (off_t piece = off_t{1} << 30; piece >= 512;) {
        if (::fallocate(data.get(), 0, at, piece) == 0) {
            at += piece;
        } else {
            check(errno == ENOSPC, "fallocate " + blocks.string());
            piece /= 2;
        }
    }
    // Then the metadata's room: files that hold nothing but an attribute of
    // nearly a block, then clones of `input` until one is refused. The refused
    // one keeps what it took: emptied, it left room for a whole clone of
    // `input` on an XFS made with 64-bit extent counters (nrext64=1).
    const std::string value(3900, 'm');
    for (int i = 0;; ++i) {
        const auto name = room / std::to_string(i);
        const Fd file{::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)};
        if (file.get() < 0 || ::fsetxattr(file.get(), "user.room", value.data(), value.size(), 0) != 0) {
            check(errno == ENOSPC, "filling " + name.string());
            break;
        }
    }
    const Fd from{::open(input.c_str(), O_RDONLY | O_CLOEXEC)};
    check(from.get() >= 0, "open " + input.string());
    for (std::size_t i = 0;; ++i) {
        if (i == fillers.size()) {
            throw std::runtime_error(std::to_string(i) + " clones of " + input.string() + " all found room on " +
                                     mnt_.string());
        }
        const int to = fillers.at(i).get();
        if (file_clone_range range{from.get(), 0, 0, 0}; ::ioctl(to, FICLONERANGE, &range) != 0) {
            check(errno == ENOSPC, "FICLONERANGE into " + room.string());
            break;
        }
    }
    std::filesystem::remove(spare);
    ::sync();
}

void writeManyExtents(const std::filesystem::path& path, std::string_view block, unsigned doublings) {
    const Fd fd{::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    check(fd.get() >= 0, "open " + path.string());
    check(::write(fd.get(), block.data(), block.size()) == static_cast<ssize_t>(block.size()),
          "write " + path.string());
    check(::fsync(fd.get()) == 0, "fsync " + path.string());
    for (unsigned i = 0; i < doublings; ++i) {
        const auto size = static_cast<std::uint64_t>(block.size()) << i;
        file_clone_range range{fd.get(), 0, size, size};
        check(::ioctl(fd.get(), FICLONERANGE, &range) == 0, "FICLONERANGE within " + path.string());
    }
}

void cloneFile(const std::filesystem::path& from, const std::filesystem::path& to, std::uint64_t length) {
    const Fd in{::open(from.c_str(), O_RDONLY | O_CLOEXEC)};
    const Fd out{::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
    check(in.get() >= 0 && out.get() >= 0, "open " + from.string() + " and " + to.string());
    file_clone_range range{in.get(), 0, length, 0};
    check(::ioctl(out.get(), FICLONERANGE, &range) == 0, "FICLONERANGE " + from.string() + " into " + to.string());
}

void addAttributes(int fd, unsigned flags) {
    int now = 0;
    check(::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0, "FS_IOC_GETFLAGS");
    now |= static_cast<int>(flags);
    check(::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0, "FS_IOC_SETFLAGS");
}

}  // namespace test
