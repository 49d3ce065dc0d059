#pragma once

#include "platform/error.hpp"

#include <string_view>

namespace platform {

// Writes `text` to standard output as it is, with nothing added. A failure is
// an Error of "write" on "/dev/stdout". `text` is written as Keep::untilExit.
[[nodiscard]] Error print(std::string_view text) noexcept;

}  // namespace platform
