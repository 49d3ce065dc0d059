// A file system for the tests: one flat directory, which can't be listed,
// whose files take every write and fail every flush, the call each close(2)
// makes, with the errno given.
// NFS does this with ENOSPC, EDQUOT or EIO when the server refuses data only
// once it is sent, and so do many FUSE file systems.
//
// Usage: failingfs MOUNTPOINT ERRNO   (EIO, ENOSPC or EDQUOT: by name, as the
// numbers of a target whose tests start it may not be this machine's)
// Stays in the foreground, serving one request at a time, until it is
// unmounted or gets SIGTERM, which unmounts it.

#define FUSE_USE_VERSION 35  // NOLINT(cppcoreguidelines-macro-usage): libfuse reads it
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

// Each file's size; the bytes themselves are taken and dropped.
std::map<std::string, off_t> files;
int flushError = EIO;

// The errors a flush can be made to fail with.
const std::map<std::string_view, int> errors{{"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}};

bool isRoot(const char* path) {
    return std::strcmp(path, "/") == 0;
}

int getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
    *st = {};
    if (isRoot(path)) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    st->st_mode = S_IFREG | 0666;
    st->st_nlink = 1;
    st->st_size = file->second;
    return 0;
}

int create(const char* path, mode_t /*mode*/, fuse_file_info* /*fi*/) {
    files.try_emplace(path, 0);
    return 0;
}

int open(const char* path, fuse_file_info* fi) {
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    if ((fi->flags & O_TRUNC) != 0) {
        file->second = 0;
    }
    return 0;
}

int write(const char* path, const char* /*data*/, size_t size, off_t offset, fuse_file_info* /*fi*/) {
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    file->second = std::max(file->second, offset + static_cast<off_t>(size));
    return static_cast<int>(size);
}

int flush(const char* /*path*/, fuse_file_info* /*fi*/) {
    return -flushError;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> arg(argv, static_cast<std::size_t>(argc));
    const auto error = arg.size() == 3 ? errors.find(arg[2]) : errors.end();
    if (error == errors.end()) {
        (void)std::fputs("usage: failingfs MOUNTPOINT ERRNO   (EIO, ENOSPC or EDQUOT)\n", stderr);
        return 2;
    }
    flushError = error->second;
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.create = create;
    ops.open = open;
    ops.write = write;
    ops.flush = flush;
    // Foreground, one thread; no attribute cache, so each open asks again.
    std::string options[] = {arg[0], "-f", "-s", "-oattr_timeout=0,entry_timeout=0,negative_timeout=0", arg[1]};
    std::vector<char*> args;
    for (auto& o : options) {
        args.push_back(o.data());
    }
    return fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
}
