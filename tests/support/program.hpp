#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace test {

// The program under test: the one built here unless INPUT_ECHO_PROGRAM names
// another (in a cross build, one of the target's, which the emulator runs).
std::filesystem::path program();

// The C strings of `strings`, ended by a null pointer, as execve takes them.
std::vector<char*> pointers(std::vector<std::string>& strings);

// `name` found on PATH, or `name` itself where it names a directory; empty
// where it is not on PATH.
std::filesystem::path onPath(const std::string& name);

}  // namespace test
