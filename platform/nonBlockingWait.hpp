#pragma once

namespace platform {

// True when a write to `fd` that answered EAGAIN may be waited on: the parent
// left the descriptor non-blocking, and it is of a kind that fills up and
// drains (a pipe, a socket, a terminal), not a regular file, which poll always
// calls ready. Elsewhere EAGAIN is a failure like any other.
[[nodiscard]] bool waitsForRoom(int fd) noexcept;

// Waiting for a descriptor that answered EAGAIN to take more: poll tells when
// it has room. One that poll calls ready but that still takes nothing (a
// device or a file system that answers EAGAIN for ever) is given up on after
// stallsAtMost such waits in a row, each begun after a pause twice as long as
// the one before, from 1 ms: 127 ms in all, so that the program neither spins
// nor hangs, and a writer racing it for room would have to win every time.
class NonBlockingWait {
public:
    static constexpr unsigned stallsAtMost = 8;

    // After EAGAIN: waits until `fd` has room. Returns 0 to try again, or the
    // errno to fail with: that of poll or of the pause (EINTR past
    // Interrupted::atMost, platform/callLimits.hpp), or EAGAIN once stallsAtMost waits
    // in a row were followed by a call that took nothing.
    [[nodiscard]] int await(int fd) noexcept;

    // After a call that moved bytes.
    void moved() noexcept { waits_ = 0; }

private:
    unsigned waits_ = 0;  // since bytes last moved
};

}  // namespace platform
