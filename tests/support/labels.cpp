/*
 * Looks for a need's word in the running case's suite name, and records a failure where it is not
 * there.
 */
#include "labels.hpp"

#include <gtest/gtest.h>

namespace test {

namespace {

std::string_view word(Need need) {
    switch (need) {
        case Need::strace:
            return "Strace";
        case Need::fuse:
            return "Fuse";
        case Need::mount:
            return "Mount";
    }
    return "?";
}

}  // namespace

bool declared(Need need) {
    const auto* running = testing::UnitTest::GetInstance()->current_test_info();
    if (running == nullptr) {
        return true;
    }
    const std::string_view suite = running->test_suite_name();
    // Of "OutputStrace/LentPages" only "OutputStrace" is searched: the word after the slash does
    // not count, and a suite without a slash declares nothing.
    const auto slash = suite.find('/');
    return slash != std::string_view::npos && suite.substr(0, slash).find(word(need)) != std::string_view::npos;
}

void expectDeclared(Need need, std::string_view doing) {
    if (!declared(need)) {
        // Not fatal: the caller carries on after it.
        ADD_FAILURE() << "this case " << doing << ", but its instantiation's prefix does not say " << word(need)
                      << " (labels.hpp), so it is not labelled for it";
    }
}

}  // namespace test
