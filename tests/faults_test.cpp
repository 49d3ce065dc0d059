// Faults the system rarely gives on demand, injected with strace into the
// calls that read input.txt and write and close standard output: each is
// retried, waited out or reported. The trace shows that the fault was
// injected and what the program did after the last one.

#include "platform/callLimits.hpp"
#include "platform/nonBlockingWait.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using platform::Interrupted;
using platform::NonBlockingWait;
using test::failsWith;
using test::Stream;

// The calls on input.txt, by its path and by its descriptor. Faults injected
// into these reach no other file, such as the libraries a dynamic build loads.
const std::vector<std::string> inputCalls{"-P", "input.txt"};
// The output calls.
const std::vector<std::string> outputCalls{"-e", "trace=write,vmsplice," + test::straceNames("poll")};
// The pause before a wait for room, nanosleep, which some C libraries and
// emulators make as clock_nanosleep; and the writes and waits around it.
const std::string pauseCall = "?nanosleep,clock_nanosleep";
const std::vector<std::string> waitCalls{"-e", "trace=write," + test::straceNames("poll") + "," + pauseCall};

// The calls on standard output when it is the file "copy" in the working
// directory: its writes and its close.
const std::vector<std::string> copyCalls{"-P", "copy"};
const Stream copy = Stream::opened("copy", O_WRONLY | O_CREAT | O_TRUNC);

const std::string input = test::randomBytes(3 << 20, 7);

// The call that the program makes after the last fault; none: it ended.
struct After {
    std::string call;
    std::string argsStart{};
};
const After ended{};

const test::Expected echoed{.out = input};
// An input lent or written to a pipe in more calls than Interrupted::atMost:
// at most 64 KiB a call, a pipe's default room where pages are 4 KiB.
const std::string everyOtherCall = test::randomBytes((Interrupted::atMost + 1) * (std::size_t{128} << 10), 8);
// An input read in more calls than Interrupted::atMost: a file that tells its
// size is read in pieces, of 512 KiB (readFile.cpp); a row's count of faults
// injected shows that there were that many. A random block, of a size no piece
// is a multiple of, over and over: quick to make, and a piece lost or read
// twice shows.
const std::string manyPieces = [] {
    const std::string block = test::randomBytes((std::size_t{1} << 20) + 13, 12);
    std::string bytes;
    while (bytes.size() < (Interrupted::atMost + 2) * (std::size_t{512} << 10)) {
        bytes += block;
    }
    return bytes;
}();
const auto nonBlocking = Stream::Mode::nonBlocking;

struct Injected {
    const char* name;
    std::vector<std::string> calls = outputCalls;  // those traced, and open to the faults
    std::vector<std::string> faults{};
    Stream out = Stream::pipe();
    std::string contents = input;  // of input.txt
    test::Expected want = echoed;
    After next = ended;
    std::optional<std::size_t> waits{};  // how many times it waits in poll, where that is the point
    std::size_t injected = 1;            // at least this many faults were injected
    bool spins = false;                  // the faults would make a spin of it: it ends with little CPU time
};

class Faults : public test::NeedsStrace<testing::TestWithParam<Injected>> {};

TEST_P(Faults, AreRetriedOrReported) {
    const auto& c = GetParam();
    test::TempDir dir;
    dir.write("input.txt", c.contents);
    const auto [got, trace] =
        test::runTraced({.cwd = dir.path(), .out = c.out, .deadline = std::chrono::seconds(60)}, c.calls, c.faults);
    test::expect(got, c.want);
    if (c.spins) {
        EXPECT_LT(got.cpu, std::chrono::seconds(2)) << got.describe();
    }
    const auto& calls = trace.calls;
    const auto last =
        std::find_if(calls.rbegin(), calls.rend(), [](const test::Call& call) { return call.injected(); });
    ASSERT_NE(last, calls.rend()) << "no fault was injected:\n" << trace.text;
    EXPECT_GE(std::count_if(calls.begin(), calls.end(), [](const test::Call& call) { return call.injected(); }),
              c.injected)
        << trace.text;
    if (c.next.call.empty()) {
        EXPECT_TRUE(last == calls.rbegin()) << "calls after the last fault:\n" << trace.text;
    } else {
        ASSERT_NE(last, calls.rbegin()) << "nothing after the last fault:\n" << trace.text;
        EXPECT_TRUE(std::prev(last)->is(c.next.call, c.next.argsStart))
            << "the call after the last fault is not " << c.next.call << "(" << c.next.argsStart << "...:\n"
            << trace.text;
    }
    if (c.waits) {
        EXPECT_EQ(trace.of("poll", "[{fd=1,").size(), *c.waits) << trace.text;
    }
}

const std::string ioError = test::failureText("read input.txt", EIO);
const std::string wouldBlock = test::failureText("write /dev/stdout", EAGAIN);
const std::string injectOpen = test::straceNames("openat");
const std::string interrupted = test::failureText("write /dev/stdout", EINTR);
// As many EINTR answers in a row as are retried, and one more: the failure.
const std::string retried = std::to_string(Interrupted::atMost);
const std::string oneTooMany = std::to_string(Interrupted::atMost + 1);

INSTANTIATE_TEST_SUITE_P(InputStrace, Faults,
                         testing::Values(Injected{.name = "ReadError",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EIO"},
                                                  .want = failsWith(ioError),
                                                  .next = {"close"}},
                                         Injected{.name = "ReadErrorAfterData",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EIO:when=2+"},
                                                  .want = failsWith(ioError),
                                                  .next = {"close"}},
                                         Injected{.name = "OpenError",
                                                  .calls = inputCalls,
                                                  .faults = {injectOpen + ":error=EMFILE"},
                                                  .want = failsWith(test::failureText("open input.txt", EMFILE))},
                                         Injected{.name = "InterruptedOpen",
                                                  .calls = inputCalls,
                                                  .faults = {injectOpen + ":error=EINTR:when=1"},
                                                  .next = {"openat"}},
                                         Injected{.name = "InterruptedRead",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EINTR:when=1..2"},
                                                  .next = {"read"}},
                                         // An EINTR before each read, more of them in all than are
                                         // retried in a row: the count starts again after each read
                                         // that moves bytes.
                                         Injected{.name = "ReadInterruptedBetweenMoves",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EINTR:when=1+2"},
                                                  .contents = manyPieces,
                                                  .want = {.out = manyPieces},
                                                  .next = {"read"},
                                                  .injected = Interrupted::atMost + 1},
                                         // EINTR for ever, which a retry would spin on, and its bound.
                                         Injected{.name = "OpenInterruptedForEver",
                                                  .calls = inputCalls,
                                                  .faults = {injectOpen + ":error=EINTR"},
                                                  .want = failsWith(test::failureText("open input.txt", EINTR)),
                                                  .spins = true},
                                         Injected{.name = "OpenInterruptedAsOftenAsRetried",
                                                  .calls = inputCalls,
                                                  .faults = {injectOpen + ":error=EINTR:when=1.." + retried},
                                                  .next = {"openat"},
                                                  .injected = Interrupted::atMost},
                                         Injected{.name = "OpenInterruptedOnceTooOften",
                                                  .calls = inputCalls,
                                                  .faults = {injectOpen + ":error=EINTR:when=1.." + oneTooMany},
                                                  .want = failsWith(test::failureText("open input.txt", EINTR)),
                                                  .injected = Interrupted::atMost + 1},
                                         Injected{.name = "ReadInterruptedForEver",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EINTR"},
                                                  .want = failsWith(test::failureText("read input.txt", EINTR)),
                                                  .next = {"close"},
                                                  .spins = true},
                                         // What ext4, XFS and btrfs answer on a corrupt file system: a
                                         // number some C libraries have no text for
                                         // (failure_test.cpp's Descriptions).
                                         Injected{.name = "ReadOfACorruptFileSystem",
                                                  .calls = inputCalls,
                                                  .faults = {"read:error=EUCLEAN"},
                                                  .want = failsWith(test::failureText("read input.txt", EUCLEAN)),
                                                  .next = {"close"}}),
                         testing::PrintToStringParamName());

// How lending waits for a full pipe is in pipeWait_test.cpp.
INSTANTIATE_TEST_SUITE_P(
    OutputStrace, Faults,
    testing::Values(
        Injected{.name = "InterruptedToPipe", .faults = {"vmsplice:error=EINTR:when=1..2"}, .next = {"vmsplice", "1,"}},
        Injected{.name = "NoVmspliceFallsBackToWrite", .faults = {"vmsplice:error=ENOSYS"}, .next = {"write", "1,"}},
        Injected{.name = "VmspliceRefusedFallsBackToWrite",
                 .faults = {"vmsplice:error=EINVAL:when=2"},
                 .next = {"write", "1,"}},
        Injected{.name = "InterruptedToFile",
                 .faults = {"write:error=EINTR:when=1..2"},
                 .out = Stream::file(),
                 .next = {"write", "1,"}},
        // EINTR for ever, which a retry would spin on: reported, and lending
        // leaves none of it to the copy; the next call writes the line.
        Injected{.name = "WriteToFileInterruptedForEver",
                 .calls = copyCalls,
                 .faults = {"write:error=EINTR"},
                 .out = copy,
                 .want = failsWith(interrupted),
                 .spins = true},
        Injected{.name = "LendingInterruptedForEver",
                 .faults = {"vmsplice:error=EINTR"},
                 .want = failsWith(interrupted),
                 .next = {"write", "2,"},
                 .spins = true},
        Injected{.name = "WaitInterruptedForEver",
                 .faults = {"write:error=EAGAIN:when=1", test::straceNames("poll") + ":error=EINTR"},
                 .out = Stream::socket(nonBlocking),
                 .want = failsWith(interrupted),
                 .next = {"write", "2,"},
                 .spins = true},
        // The pause comes before the second wait.
        Injected{.name = "PauseInterruptedForEver",
                 .calls = waitCalls,
                 .faults = {"write:error=EAGAIN:when=1..2", pauseCall + ":error=EINTR"},
                 .out = Stream::socket(nonBlocking),
                 .want = failsWith(interrupted),
                 .next = {"write", "2,"},
                 .spins = true},
        // An EINTR after each call that moves bytes, more of them in all than
        // are retried in a row: the count starts again after each move, when
        // lending and when writing (no vmsplice, to a pipe that takes a part
        // of the input at each write).
        Injected{.name = "LendingInterruptedBetweenMoves",
                 .faults = {"vmsplice:error=EINTR:when=1+2"},
                 .contents = everyOtherCall,
                 .want = {.out = everyOtherCall},
                 .next = {"vmsplice", "1,"},
                 .injected = Interrupted::atMost + 1},
        Injected{.name = "WriteInterruptedBetweenMoves",
                 .faults = {"vmsplice:error=ENOSYS", "write:error=EINTR:when=1+2"},
                 .out = Stream::pipe(nonBlocking),
                 .contents = everyOtherCall,
                 .want = {.out = everyOtherCall},
                 .next = {"write", "1,"},
                 .injected = Interrupted::atMost + 1},
        // A descriptor the parent left non-blocking is waited on while full.
        Injected{.name = "WouldBlockToNonBlockingSocket",
                 .faults = {"write:error=EAGAIN:when=1..3"},
                 .out = Stream::socket(nonBlocking),
                 .next = {"poll", "[{fd=1,"}},
        // Waiting for room, interrupted: the wait starts again.
        Injected{.name = "InterruptedWait",
                 .faults = {"write:error=EAGAIN:when=1", test::straceNames("poll") + ":error=EINTR:when=1"},
                 .out = Stream::socket(nonBlocking),
                 .next = {"poll", "[{fd=1,"}},
        // A descriptor that poll calls ready but that takes nothing, call after
        // call, is given up on after NonBlockingWait::stallsAtMost waits; then the line
        // is written, the next write after the faults.
        Injected{.name = "StaysFullWhilePollSaysReady",
                 .faults = {"write:error=EAGAIN:when=1.." + std::to_string(NonBlockingWait::stallsAtMost + 1)},
                 .out = Stream::socket(nonBlocking),
                 .want = failsWith(wouldBlock),
                 .next = {"write", "2,"},
                 .waits = NonBlockingWait::stallsAtMost},
        // A blocking descriptor that answers EAGAIN would answer it again: no wait.
        Injected{.name = "WouldBlockToBlockingFile",
                 .faults = {"write:error=EAGAIN:when=1"},
                 .out = Stream::file(),
                 .want = failsWith(wouldBlock),
                 .next = {"write", "2,"},
                 .waits = 0},
        // Taking nothing is how a device says it is full; asking again would
        // never end. Only the first write is refused, so a retry would succeed.
        Injected{.name = "NothingWrittenToFile",
                 .faults = {"write:retval=0:when=1"},
                 .out = Stream::file(),
                 .want = failsWith(test::failureText("write /dev/stdout", ENOSPC)),
                 .next = {"write", "2,"}},
        // A failing close is reported and not retried; the file system that
        // fails it for real is in output_test.cpp.
        Injected{.name = "CloseInterrupted",
                 .calls = copyCalls,
                 .faults = {"close:error=EINTR"},
                 .out = copy,
                 .want = failsWith(test::failureText("write /dev/stdout", EINTR), input)},
        Injected{.name = "CloseOfABadDescriptor",
                 .calls = copyCalls,
                 .faults = {"close:error=EBADF"},
                 .out = copy,
                 .want = failsWith(test::failureText("write /dev/stdout", EBADF), input)},
        // The exception for an empty input (printAndClose.cpp).
        Injected{.name = "CloseOfABadDescriptorWithNothingWritten",
                 .calls = copyCalls,
                 .faults = {"close:error=EBADF"},
                 .out = copy,
                 .contents = "",
                 .want = {}}),
    testing::PrintToStringParamName());

}  // namespace
