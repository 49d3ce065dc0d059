#pragma once

#include <cstddef>

namespace platform {

// Linux moves at most this much in one read or write call (MAX_RW_COUNT);
// asking for more only invites a short count.
inline constexpr std::size_t maxPerCall = 0x7ffff000;

// Counts EINTR answers in a row, with no bytes moved between them. The program
// installs no signal handler, so a run of atMost comes from a file system or
// tracer that would answer so for ever, and is a failure; a stop of the
// process interrupts a call once.
class Interrupted {
public:
    static constexpr unsigned atMost = 100;

    // After EINTR: true to make the call again, false once atMost came in a row.
    [[nodiscard]] bool retry() noexcept { return ++run_ <= atMost; }

    // After a call that moved bytes.
    void moved() noexcept { run_ = 0; }

private:
    unsigned run_ = 0;
};

}  // namespace platform
