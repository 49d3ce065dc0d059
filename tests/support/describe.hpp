#pragma once

#include <string>

namespace test {

// The description of errno `code` in the messages of the program under test,
// as the C library the program is built with words it: "input/output error"
// from glibc, "I/O error" from musl. It comes from describe-errno: the one
// INPUT_ECHO_DESCRIBE_ERRNO names, else the one beside the program; where
// there is none, from the platform layer these tests are built with, which is
// the program's own in a build of this tree.
std::string described(int code);

// The C library's own text for errno `code`, as its strerror gives it:
// "Structure needs cleaning", or where it has none, "Unknown error 117"
// (glibc) or its text for 0 (musl). Of the library the program is built
// with, as described() asks it.
std::string libraryText(int code);

// "what: description", the text of a failure of `what` ("write /dev/stdout")
// with errno `code`.
std::string failureText(const std::string& what, int code);

}  // namespace test
