#include "platform/writeAll.hpp"

#include "platform/io.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>  // vmsplice
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace platform {

namespace {

// A descriptor that the parent left in non-blocking mode answers EAGAIN when
// it is full. That is no failure of the stream: wait until it takes more.
// Errors that poll sees are left to the next write to report.
int awaitWritable(int fd) noexcept {
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR && errno != EAGAIN) {
            return errno;
        }
    }
    return 0;
}

// Lending pins pages, which costs more than copying a few of them.
constexpr std::size_t lendAtLeast = std::size_t{64} << 10;

bool isPipe(int fd) noexcept {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// How the lending waits for room in a full pipe. A reader that keeps up frees
// room sooner than a sleeping writer is woken, so a full pipe first gets a few
// yields of the CPU, trying again after each. A reader slower than the program
// would keep it spinning: once a wait outlasts its yields, the next calls sleep
// in the kernel instead, twice as many after each wait that runs out again and
// half as many after one that ends while yielding.
class PipeWait {
public:
    // The flags for the next vmsplice.
    unsigned flags() noexcept {
        eager_ = sleeps_ == 0;
        if (!eager_) {
            --sleeps_;
        }
        return eager_ ? SPLICE_F_NONBLOCK : 0;
    }

    // After EAGAIN: true when it yielded and the call is to be made again;
    // false when the wait is left to poll.
    bool yield() noexcept {
        if (!eager_) {
            return false;  // from a call that may sleep: poll waits instead
        }
        if (yields_ == yieldsAtMost) {
            yields_ = 0;
            sleeps_ = pause_;
            pause_ = std::min(pause_ * 2, pauseAtMost);
            return false;
        }
        ++yields_;
        (void)::sched_yield();
        return true;
    }

    // After a call that moved bytes.
    void moved() noexcept {
        if (eager_ && yields_ > 0) {
            yields_ = 0;
            pause_ = std::max(pause_ / 2, 1U);
        }
    }

private:
    // Measured (bench/README.md): a reader that keeps up frees room within 15
    // yields nearly always; a slower one, such as a hash, takes 16 or more.
    static constexpr unsigned yieldsAtMost = 16;
    // Trying to yield again after this many sleeps costs a slow reader's
    // pipeline well under 1% of its time.
    static constexpr unsigned pauseAtMost = 256;
    unsigned yields_ = 0;  // in the current wait
    unsigned sleeps_ = 0;  // calls left that sleep instead of yielding
    unsigned pause_ = 1;   // sleeps after the next wait that runs out
    bool eager_ = true;
};

}  // namespace

int writeAll(int fd, std::string_view bytes, Keep keep) noexcept {
    // A pipe can take the bytes by reference: vmsplice lends it the pages
    // instead of copying them in, and its reader may read them after this
    // process is gone. Only bytes kept until exit may be lent.
    bool lend = keep == Keep::untilExit && bytes.size() >= lendAtLeast && isPipe(fd);
    PipeWait wait;
    while (!bytes.empty()) {
        const std::size_t count = std::min(bytes.size(), maxIo);
        ssize_t n = 0;
        if (lend) {
            // iovec has no const form; vmsplice only reads through it.
            iovec piece{const_cast<char*>(bytes.data()), count};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
            n = ::vmsplice(fd, &piece, 1, wait.flags());
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                // Not available here (ENOSYS, EINVAL, EPERM under a filter) or
                // refused: write(2) goes on, and tells the failure if it is real.
                lend = false;
                continue;
            }
            if (n > 0) {
                wait.moved();
            } else if (errno == EAGAIN && wait.yield()) {
                continue;
            }
        } else {
            n = ::write(fd, bytes.data(), count);
        }
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Taking nothing while asked for something is how a device says it
            // is full; going round again would never end.
            return ENOSPC;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (const int e = awaitWritable(fd)) {
                return e;
            }
        } else if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

}  // namespace platform
