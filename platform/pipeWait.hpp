#pragma once

namespace platform {

// How lending to a pipe waits for room while the pipe is full. A reader that
// keeps up frees room sooner than a sleeping writer is woken, so a full pipe
// first gets a few yields of the CPU, the call tried again after each. A
// reader slower than the program would keep it spinning: once a wait runs out
// of yields, the next calls sleep in the kernel instead, twice as many after
// each wait that runs out again, and half as many after one that ends while
// yielding.
//
// The bounds: more yields than a reader that keeps up needs to free room, and
// fewer than a reader slower than the program (a hash) needs, so that only a
// slow reader is waited for in the kernel; and few enough sleeping calls
// before yielding is tried again that trying costs a slow reader's pipeline
// next to nothing. bench/README.md has the measurements.
class PipeWait {
public:
    static constexpr unsigned yieldsAtMost = 16;
    static constexpr unsigned sleepingCallsAtMost = 256;

    // Counts the next call; true when it is to sleep in the kernel while the
    // pipe is full, false when it is to fail with EAGAIN instead.
    [[nodiscard]] bool startCall() noexcept;

    // After EAGAIN: true when the CPU is to be yielded and the call made again;
    // false when the wait is left to poll, because the yields ran out or the
    // call could have slept.
    [[nodiscard]] bool yieldOnFull() noexcept;

    // After a call that moved bytes.
    void moved() noexcept;

private:
    unsigned yieldsThisWait_ = 0;
    unsigned sleepingCallsLeft_ = 0;
    unsigned sleepingCallsAfterRunOut_ = 1;  // for the next wait that runs out of yields
    bool callSleeps_ = false;
};

}  // namespace platform
