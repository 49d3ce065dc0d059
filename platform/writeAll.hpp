#pragma once

#include <string_view>

namespace platform {

// Writes every byte of `bytes` to `fd`, going on after short writes and
// interruptions and waiting while a non-blocking descriptor is full.
// Returns 0, or errno of the write that failed.
[[nodiscard]] int writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace platform
