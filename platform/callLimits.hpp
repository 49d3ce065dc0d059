#pragma once

#include <cstddef>

namespace platform {

// Linux moves at most this much in one read or write call (MAX_RW_COUNT);
// asking for more only invites a short count.
inline constexpr std::size_t maxPerCall = 0x7ffff000;

// A run of EINTR answers with no bytes moved between them. The program
// installs no signal handler, so EINTR comes only from what it reads or
// writes (a file system, a tracer) or from a stop of the process, one stop
// each: atMost in a row is a source that would answer so for ever, and making
// a call that often is over at once.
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
