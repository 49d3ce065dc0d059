#pragma once

#include "platform/buffer.hpp"

#include <cstddef>
#include <string_view>

namespace platform {

// The least that is lent to a pipe: lending pins pages, which costs more than
// copying a few of them.
inline constexpr std::size_t lendAtLeast = std::size_t{64} << 10;

// Writes every byte to `fd`, going on after short writes and interruptions,
// and waiting while a descriptor that the parent left non-blocking is full
// (platform/nonBlockingWait.hpp). Returns 0, or the errno that ended it: the
// failed call's or wait's, ENOSPC where a write took nothing, EAGAIN where
// waiting can't help, EINTR past Interrupted::atMost (platform/callLimits.hpp).
// The bytes are copied: the caller may change them once it returns.
[[nodiscard]] int writeAll(int fd, std::string_view bytes) noexcept;

// writeAll for bytes kept until exit: at least lendAtLeast of them, to a pipe
// that is open for writing, are lent instead of copied; the rest, and every
// other descriptor, are written as writeAll writes them.
[[nodiscard]] int lendOrWriteAll(int fd, const KeptText& bytes) noexcept;

}  // namespace platform
