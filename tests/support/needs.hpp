#pragma once

#include "labels.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace test {

// Empty where the machine gives what `need` names; otherwise what it refused,
// or what to install (trace.hpp's traceRefused, failingFsMount.hpp's
// mountRefused, loopFs.hpp's loopMountRefused).
std::string missing(Need need);

// Empty where the machine can hold a child that holds `bytes` in memory: its
// address space (RLIMIT_AS), the memory available, and what the memory limit
// of its cgroup and of each above it leaves; otherwise which of them can't,
// with its figure. A case that needs this is named ...PastTwoGiB, which
// labels it (tests/CMakeLists.txt).
std::string memoryMissing(std::uint64_t bytes);

// Empty where the fixture can run the program as nobody (Options::unprivileged),
// as it does when started as root; otherwise what was refused, as in a user
// namespace that maps no other user. Tried once.
std::string nobodyRefused();

// Empty where a limit on the address space (RLIMIT_AS) holds the program to
// it; otherwise why not: under AddressSanitizer it can't start, and qemu-user
// ignores an emulated program's limit.
std::string addressSpaceLimitUntestable();

// A table whose every case needs `need`, as its instantiation says
// (labels.hpp), derives from this: a case is skipped, and says why, where the
// machine lacks it. A table that needs more derives from one Needs whose Base
// is another.
template <Need need, typename Base = testing::Test>
class Needs : public Base {
protected:
    void SetUp() override {
        expectDeclared(need, "derives from Needs");
        Base::SetUp();
        if (testing::Test::IsSkipped()) {
            return;
        }
        if (const auto why = missing(need); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

template <typename Base = testing::Test>
using NeedsStrace = Needs<Need::strace, Base>;
template <typename Base = testing::Test>
using NeedsFuse = Needs<Need::fuse, Base>;
template <typename Base = testing::Test>
using NeedsMount = Needs<Need::mount, Base>;

}  // namespace test
