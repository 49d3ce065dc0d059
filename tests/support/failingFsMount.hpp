#pragma once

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
// is written to them.
class FailingFs {
public:
    FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults);
    FailingFs(const FailingFs&) = delete;
    FailingFs& operator=(const FailingFs&) = delete;
    FailingFs(FailingFs&&) = delete;
    FailingFs& operator=(FailingFs&&) = delete;
    ~FailingFs();

private:
    void stop();
    pid_t pid_ = -1;
};

}  // namespace test
