#pragma once

// What the tables of cases share.

#include <ostream>
#include <string_view>

// A row of a table prints as its name, which also names its test through
// testing::PrintToStringParamName(). GoogleTest finds a row's PrintTo by
// argument-dependent lookup, in the namespace that declares the row: each test
// file's unnamed namespace, which is where this header declares it.
namespace {  // NOLINT(cert-dcl59-cpp): one PrintTo in each test file's unnamed namespace is the point

template <typename Row>
requires requires(const Row& row) {
    std::string_view(row.name);
}
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

}  // namespace
