#pragma once

#include "labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <typeinfo>

namespace test {

// Empty where the machine gives what `need` names; otherwise what is missing,
// and what to install or do about it.
std::string missing(Need need);

// Empty where a limit on the address space (RLIMIT_AS) holds the program to
// it; otherwise why not: under AddressSanitizer it can't start, and qemu-user
// ignores an emulated program's limit.
std::string addressSpaceLimitUntestable();

// A table whose every case needs `need` derives from this, naming itself as
// `Table`: a case is skipped, and says why, where the machine lacks it, and
// the declaration labels the table's cases (labels.hpp).
template <typename Table, Need need, typename Base = testing::Test>
class Needs : public Base {
protected:
    void SetUp() override {
        (void)declared_;
        if (const auto why = missing(need); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }

private:
    static inline const bool declared_ = declare(typeid(Table), need);
};

template <typename Table, typename Base = testing::Test>
using NeedsStrace = Needs<Table, Need::strace, Base>;
template <typename Table, typename Base = testing::Test>
using NeedsFuse = Needs<Table, Need::fuse, Base>;

}  // namespace test
