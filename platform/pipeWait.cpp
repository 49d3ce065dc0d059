/*
 * Chooses for each call between yielding and sleeping in the kernel; startCall comes before each
 * attempt, since yieldOnFull and moved act on the choice it stored.
 */
#include "platform/pipeWait.hpp"

#include <algorithm>

namespace platform {

bool PipeWait::startCall() noexcept {
    callSleeps_ = sleepingCallsLeft_ > 0;
    if (callSleeps_) {
        --sleepingCallsLeft_;
    }
    return callSleeps_;
}

bool PipeWait::yieldOnFull() noexcept {
    if (callSleeps_) {
        return false;
    }
    if (yieldsThisWait_ == yieldsAtMost) {
        yieldsThisWait_ = 0;
        sleepingCallsLeft_ = sleepingCallsAfterRunOut_;
        // Waits that run out in a row bring 1, 2, 4 and so on up to 256 sleeping calls.
        sleepingCallsAfterRunOut_ = std::min(sleepingCallsAfterRunOut_ * 2, sleepingCallsAtMost);
        return false;
    }
    ++yieldsThisWait_;
    return true;
}

void PipeWait::moved() noexcept {
    if (!callSleeps_ && yieldsThisWait_ > 0) {
        yieldsThisWait_ = 0;
        sleepingCallsAfterRunOut_ = std::max(sleepingCallsAfterRunOut_ / 2, 1U);
    }
}

}  // namespace platform
