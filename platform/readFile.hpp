#pragma once

#include "platform/buffer.hpp"
#include "platform/error.hpp"

namespace platform {

struct ReadResult {
    Buffer content;
    Error err;
};

// Reads the file at `path` whole, up to end of file. On failure `err` is set
// ("open" or "read", `path`, errno) and `content` is empty.
[[nodiscard]] ReadResult readFile(const char* path) noexcept;

}  // namespace platform
