#include "program.hpp"

#include <cstdlib>
#include <sstream>
#include <system_error>

#include <unistd.h>

namespace test {

std::filesystem::path program() {
    // INPUT_ECHO_PROGRAM in the environment runs the tests against another
    // copy of the program, such as an installed or packaged one. A relative
    // path is taken from where the tests were started: ctest runs each one
    // in its build folder, but leaves PWD as the shell set it.
    const char* other = std::getenv("INPUT_ECHO_PROGRAM");
    if (other == nullptr || *other == '\0') {
        return INPUT_ECHO_PROGRAM;
    }
    const std::filesystem::path given(other);
    const char* started = std::getenv("PWD");
    std::error_code ignored;
    if (given.is_relative() && started != nullptr && std::filesystem::is_directory(started, ignored)) {
        return std::filesystem::path(started) / given;
    }
    return std::filesystem::absolute(given);
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> result;
    result.reserve(strings.size() + 1);
    for (auto& s : strings) {
        result.push_back(s.data());
    }
    result.push_back(nullptr);
    return result;
}

std::filesystem::path onPath(const std::string& name) {
    if (name.find('/') != std::string::npos) {
        return name;
    }
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        auto candidate = std::filesystem::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return {};
}

}  // namespace test
