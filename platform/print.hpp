#pragma once

#include "platform/error.hpp"

#include <string_view>

namespace platform {

// Writes `text` to standard output as it is, with nothing added. A failure is
// an Error of "write" on "/dev/stdout". The bytes of `text` must stay as they
// are until the process ends: a pipe may still be reading them then.
[[nodiscard]] Error print(std::string_view text) noexcept;

}  // namespace platform
