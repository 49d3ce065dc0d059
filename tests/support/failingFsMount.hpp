#pragma once

#include "fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// The failing file system's server (failingfs.cpp); empty where it was not
// built, for want of libfuse3.
std::filesystem::path failingFs();

// failingfs (failingfs.cpp) mounted on `at`, a directory of its own, for as
// long as this lives, with its `faults`, such as "flush=EIO", "write=EAGAIN"
// or "size=1125899906842624" (failingfs.cpp tells them). Its files hold what
// is written to them. A case that makes one is of a table whose instantiation
// says Fuse (labels.hpp); where the server does not mount it, this throws, with what the
// server said.
class FailingFs {
public:
    FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults);
    FailingFs(const FailingFs&) = delete;
    FailingFs& operator=(const FailingFs&) = delete;
    FailingFs(FailingFs&&) = delete;
    FailingFs& operator=(FailingFs&&) = delete;
    ~FailingFs();

private:
    [[nodiscard]] std::string told() const;  // what the server wrote on its standard error
    void stop();

    std::filesystem::path at_;
    Fd log_;
    pid_t pid_ = -1;
};

// Empty where the failing file system mounts here; otherwise what was refused
// (no libfuse3 in the build, or the server's own words, as where /dev/fuse is
// missing or this user may not mount). Tried once.
std::string mountRefused();

}  // namespace test
