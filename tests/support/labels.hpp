#pragma once

#include <string_view>

namespace test {

// What a table of cases needs of the machine. The table declares it in the
// prefix of its instantiation, which holds the need's word ("Strace", "Fuse",
// "Mount"; INSTANTIATE_TEST_SUITE_P(OutputStrace, LentPages, ...)): the name
// gives its cases their CTest label (tests/CMakeLists.txt), as a case's name
// that says PastTwoGiB gives it `memory`. Its fixture derives from Needs
// (needs.hpp), which skips a case where the machine lacks the need.
enum class Need { strace, fuse, mount };

// Whether the running case's instantiation names `need`; true outside a case.
bool declared(Need need);

// A failure of the running case where its instantiation does not name `need`,
// which it is `doing` ("runs strace").
void expectDeclared(Need need, std::string_view doing);

}  // namespace test
