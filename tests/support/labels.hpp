#pragma once

#include <filesystem>
#include <string_view>
#include <typeinfo>

namespace test {

// What a table of cases needs of the machine, as it declares it (needs.hpp).
// Each is also the CTest label of the table's cases: a suite's program,
// given --needs=FILE, writes its tables' needs there, and
// tests/CMakeLists.txt labels each case by them.
enum class Need { strace, fuse, mount };

std::string_view label(Need need);

// Records that the table whose class is `table` needs `need`; true.
bool declare(const std::type_info& table, Need need);

// Whether the table of the case that runs now declared `need`; true outside a case.
bool declared(Need need);

// Writes each table that declared a need to `file`, a line each: the name of
// its cases' suite, as GoogleTest and CTest call it ("Input/Faults"), a blank
// and the need's label.
void writeNeeds(const std::filesystem::path& file);

}  // namespace test
