#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test {

// Empty where strace can be run, or where failingfs can be mounted;
// otherwise what is missing, and what to install or do about it.
std::string straceMissing();
std::string fuseMissing();

// Empty where a limit on the address space (RLIMIT_AS) holds the program to
// it; otherwise why not: under AddressSanitizer it can't start, and qemu-user
// ignores an emulated program's limit.
std::string addressSpaceLimitUntestable();

// Tests whose every case needs what `missing` looks for derive from this: a
// case is skipped, and says why, where it is missing.
template <std::string (*missing)(), typename Base = testing::Test>
class Needs : public Base {
protected:
    void SetUp() override {
        if (const auto why = missing(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

template <typename Base = testing::Test>
using NeedsStrace = Needs<straceMissing, Base>;
template <typename Base = testing::Test>
using NeedsFuse = Needs<fuseMissing, Base>;

}  // namespace test
