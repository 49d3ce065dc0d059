#pragma once

#include "platform/callLimits.hpp"
#include "platform/nonBlockingWait.hpp"
#include "platform/pipeWait.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <fcntl.h>  // SPLICE_F_NONBLOCK
#include <sched.h>
#include <sys/types.h>

namespace platform {

// The two loops that move bytes out of the process. Each makes `call(done,
// count, flags)` until `left` bytes went: one system call that moves at most
// `count` bytes to `fd`, the `done` bytes before them gone already, and
// returns how many it moved, or -1 with errno; `left` counts down what went.
// Each is inlined where it is called: as a function of its own, the loop of a
// 4 KiB run cost 14 more instructions (bench/log.md, L30).

// Writes, going on after short counts and interruptions, and waiting while a
// descriptor that the parent left non-blocking is full. Returns 0 when every
// byte went, or the errno that ended it: that of the call that failed, of a
// wait for room that failed, ENOSPC where a call took nothing, EAGAIN where
// the descriptor would take nothing however long it was waited for, or EINTR
// past Interrupted::atMost.
template <typename Call>
[[nodiscard, gnu::always_inline]] inline int copyLoop(int fd, std::uint64_t& left, Call call) noexcept {
    const std::uint64_t size = left;
    NonBlockingWait full;
    Interrupted interrupted;
    while (left > 0) {
        const ssize_t n = call(size - left, static_cast<std::size_t>(std::min<std::uint64_t>(left, maxPerCall)), 0U);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            full.moved();
            interrupted.moved();
        } else if (n == 0) {
            // Taking nothing while asked for something is how a device says it
            // is full; going round again would never end.
            return ENOSPC;
        } else if (errno == EAGAIN && waitsForRoom(fd)) {
            if (const int e = full.await(fd)) {
                return e;
            }
        } else if (errno != EINTR || !interrupted.retry()) {
            return errno;
        }
    }
    return 0;
}

// Moves bytes into the pipe `fd` by a call that takes SPLICE_F_NONBLOCK in
// `flags` (vmsplice, splice). While the pipe is full, the CPU is yielded or
// the call sleeps as PipeWait says, and poll waits for room. Returns 0 when
// every byte went, and also where a call moved nothing or failed otherwise
// (the pipe can't be given pages this way, or the failure is real): the rest
// is then left to copyLoop, which tells the failure if it is real; EINTR past
// Interrupted::atMost, and a failed wait, are failures of their own.
template <typename Call>
[[nodiscard, gnu::always_inline]] inline int pipeLoop(int fd, std::uint64_t& left, Call call) noexcept {
    const std::uint64_t size = left;
    PipeWait wait;
    NonBlockingWait full;
    Interrupted interrupted;
    while (left > 0) {
        const unsigned flags = wait.startCall() ? 0U : SPLICE_F_NONBLOCK;
        const ssize_t n = call(size - left, static_cast<std::size_t>(std::min<std::uint64_t>(left, maxPerCall)), flags);
        if (n > 0) {
            left -= static_cast<std::uint64_t>(n);
            wait.moved();
            full.moved();
            interrupted.moved();
        } else if (n < 0 && errno == EAGAIN) {
            if (wait.yieldOnFull()) {
                (void)::sched_yield();
            } else if (const int e = full.await(fd)) {
                return e;
            }
        } else if (n == 0 || errno != EINTR) {
            return 0;
        } else if (!interrupted.retry()) {
            return EINTR;
        }
    }
    return 0;
}

}  // namespace platform
