#pragma once

// The fixture's own system calls: one that fails throws, with errno's text.

#include <cerrno>
#include <string>
#include <system_error>

namespace test {

[[noreturn]] inline void fail(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

inline void check(bool ok, const std::string& what) {
    if (!ok) {
        fail(what);
    }
}

}  // namespace test
