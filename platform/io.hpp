#pragma once

#include <cstddef>

namespace platform {

// Linux moves at most this much in one read or write call (MAX_RW_COUNT);
// asking for more only invites a short count.
inline constexpr std::size_t maxIo = 0x7ffff000;

}  // namespace platform
