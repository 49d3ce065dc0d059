#pragma once

#include <cstddef>
#include <string>

namespace test {

// `n` bytes of every value, the same for the same seed.
std::string randomBytes(std::size_t n, unsigned seed);

}  // namespace test
