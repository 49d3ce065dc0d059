// A file system for the tests: one flat directory, which can't be listed,
// whose files hold what is written to them, and fail as they are told:
//   open=ERRNO   every open of a file that is there fails with ERRNO.
//   read=ERRNO   every read fails with ERRNO, and gives nothing.
//   flush=ERRNO  every flush fails with ERRNO: the call each close(2) makes,
//                as on NFS when the server refuses data only once it is sent.
//   write=ERRNO  every write fails with ERRNO, and takes nothing.
//   size=BYTES   every file reports BYTES as its size, whatever it holds.
// ERRNO is a name (EIO, ENOSPC, EDQUOT, EAGAIN, EINTR), so that a test built
// for a target whose numbers differ (MIPS) names the same failure.
//
// Usage: failingfs MOUNTPOINT [FAULT...]
// Stays in the foreground, serving one request at a time, until it is
// unmounted or gets SIGTERM, which unmounts it.

#define FUSE_USE_VERSION 35  // NOLINT(cppcoreguidelines-macro-usage): libfuse reads it
#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

namespace {

std::map<std::string, std::string> files;
int openError = 0;
int readError = 0;
int flushError = 0;
int writeError = 0;
std::optional<off_t> reportedSize;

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
    st->st_size = reportedSize.value_or(static_cast<off_t>(file->second.size()));
    return 0;
}

int create(const char* path, mode_t /*mode*/, fuse_file_info* /*fi*/) {
    files.try_emplace(path);
    return 0;
}

int open(const char* path, fuse_file_info* fi) {
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    if (openError != 0) {
        return -openError;
    }
    if ((fi->flags & O_TRUNC) != 0) {
        file->second.clear();
    }
    return 0;
}

int truncate(const char* path, off_t size, fuse_file_info* /*fi*/) {
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    file->second.resize(static_cast<std::size_t>(size));
    return 0;
}

int read(const char* path, char* data, size_t size, off_t offset, fuse_file_info* /*fi*/) {
    if (readError != 0) {
        return -readError;
    }
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    const std::string_view held = file->second;
    const auto from = std::min(held.size(), static_cast<std::size_t>(offset));
    const auto n = std::min(size, held.size() - from);
    std::copy_n(held.data() + from, n, data);
    return static_cast<int>(n);
}

int write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* /*fi*/) {
    if (writeError != 0) {
        return -writeError;
    }
    const auto file = files.find(path);
    if (file == files.end()) {
        return -ENOENT;
    }
    auto& held = file->second;
    const auto at = static_cast<std::size_t>(offset);
    held.resize(std::max(held.size(), at + size));
    std::copy_n(data, size, held.data() + at);
    return static_cast<int>(size);
}

int flush(const char* /*path*/, fuse_file_info* /*fi*/) {
    return -flushError;
}

// The errno that `name` names; 0 for a name not known here.
int errnoNamed(std::string_view name) {
    const std::pair<std::string_view, int> known[] = {
        {"EIO", EIO}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EAGAIN", EAGAIN}, {"EINTR", EINTR}};
    const auto* found =
        std::find_if(std::begin(known), std::end(known), [&](const auto& k) { return k.first == name; });
    return found == std::end(known) ? 0 : found->second;
}

// Takes one FAULT; false when it is not one.
bool take(std::string_view fault) {
    const auto eq = fault.find('=');
    const auto key = fault.substr(0, eq);
    const auto value = eq == std::string_view::npos ? std::string_view{} : fault.substr(eq + 1);
    const std::pair<std::string_view, int*> errors[] = {
        {"open", &openError}, {"read", &readError}, {"flush", &flushError}, {"write", &writeError}};
    const auto* error =
        std::find_if(std::begin(errors), std::end(errors), [&](const auto& e) { return e.first == key; });
    if (error != std::end(errors)) {
        *error->second = errnoNamed(value);
        return *error->second != 0;
    }
    off_t size = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), size);
    if (key != "size" || ec != std::errc{} || end != value.data() + value.size() || size < 0) {
        return false;
    }
    reportedSize = size;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> arg(argv, static_cast<std::size_t>(argc));
    const bool usable =
        arg.size() >= 2 && std::all_of(arg.begin() + 2, arg.end(), [](const char* a) { return take(a); });
    if (!usable) {
        (void)std::fputs(
            "usage: failingfs MOUNTPOINT [open=ERRNO] [read=ERRNO] [flush=ERRNO] [write=ERRNO] [size=BYTES]\n", stderr);
        return 2;
    }
    fuse_operations ops{};
    ops.getattr = getattr;
    ops.create = create;
    ops.open = open;
    ops.truncate = truncate;
    ops.read = read;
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
