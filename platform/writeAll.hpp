#pragma once

#include "platform/buffer.hpp"

#include <string_view>

namespace platform {

// Writes every byte to `fd`, going on after short writes and interruptions and
// waiting while a non-blocking descriptor is full. Returns 0, or errno of the
// write that failed. Bytes kept until exit may be lent to a pipe instead of
// copied into it.
[[nodiscard]] int writeAll(int fd, std::string_view bytes) noexcept;
[[nodiscard]] int writeAll(int fd, const Kept& bytes) noexcept;

}  // namespace platform
