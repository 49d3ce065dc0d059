/*
 * Makes repeatable test data from one seeded mt19937 draw per byte, cut to its low eight bits.
 */
#include "randomBytes.hpp"

#include <random>

namespace test {

std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

}  // namespace test
