#pragma once

#include <string_view>

namespace platform {

// How long the bytes handed to writeAll stay as they are.
enum class Keep {
    untilReturn,  // the caller may change or free them once writeAll returns
    untilExit,    // never changed or freed while the process lives
};

// Writes every byte of `bytes` to `fd`, going on after short writes and
// interruptions and waiting while a non-blocking descriptor is full.
// Returns 0, or errno of the write that failed.
[[nodiscard]] int writeAll(int fd, std::string_view bytes, Keep keep = Keep::untilReturn) noexcept;

}  // namespace platform
