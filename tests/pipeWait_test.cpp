// How lending to a pipe waits while the pipe is full (platform/pipeWait.hpp):
// the whole policy as PipeWait answers it, call by call, and what of it the
// program's calls show under strace.

#include "platform/pipeWait.hpp"
#include "support/expect.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <string>

namespace {

using platform::PipeWait;

// A sequence of calls, a letter a call, for the kind of call it was and what
// became of it. A non-blocking call fails with EAGAIN while the pipe is full;
// a sleeping one waits in the kernel for room.
//   m  a non-blocking call that moved bytes
//   y  a non-blocking call that met a full pipe; the CPU is yielded
//   p  a non-blocking call that met a full pipe; the wait is left to poll
//   S  a sleeping call that moved bytes
//   P  a sleeping call that met a full pipe all the same (on a descriptor the
//      parent made non-blocking); the wait is left to poll
//   !  a sleeping call that met a full pipe and yields, which no row expects

// A wait that runs out of yields.
const std::string runOut = std::string(PipeWait::yieldsAtMost, 'y') + "p";

// Waits that each run out of yields, each followed by its count of sleeping calls.
std::string runOuts(std::initializer_list<std::size_t> sleeping) {
    std::string s;
    for (const auto n : sleeping) {
        s += runOut + std::string(n, 'S');
    }
    return s;
}

// What PipeWait answers when the calls fare as `steps` says, in the same letters.
std::string replay(const std::string& steps) {
    PipeWait wait;
    std::string got;
    for (const char step : steps) {
        const bool sleeps = wait.startCall();
        if (step == 'm' || step == 'S') {
            wait.moved();
            got += sleeps ? 'S' : 'm';
        } else {
            const bool yields = wait.yieldOnFull();
            got += sleeps ? (yields ? '!' : 'P') : (yields ? 'y' : 'p');
        }
    }
    return got;
}

struct Policy {
    const char* name;
    std::string steps;
};

class Policies : public testing::TestWithParam<Policy> {};

TEST_P(Policies, AnswerCallByCall) {
    const auto& steps = GetParam().steps;
    const auto got = replay(steps);
    const auto at = std::mismatch(got.begin(), got.end(), steps.begin(), steps.end()).first - got.begin();
    EXPECT_EQ(got, steps) << "first different at call " << at + 1;
}

INSTANTIATE_TEST_SUITE_P(
    PipeWait, Policies,
    testing::Values(
        // Waits that end while yielding: no call sleeps.
        Policy{"ReaderKeepsUp", "mmmm"},  // room at every call
        Policy{"RoomWithinTheYields", std::string(PipeWait::yieldsAtMost, 'y') + "mm"},
        Policy{"EachWaitHasItsOwnYields", std::string(PipeWait::yieldsAtMost - 1, 'y') + "m" +
                                              std::string(PipeWait::yieldsAtMost - 1, 'y') + "m" + runOuts({1}) + "m"},
        // Waits that run out: the next calls sleep, twice as many each time.
        Policy{"ARunOutMakesTheNextCallSleep", runOuts({1}) + "m"},
        Policy{"EachRunOutDoublesTheSleepingCalls", runOuts({1, 2, 4, 8}) + "m"},
        Policy{"DoublingStopsAt256", runOuts({1, 2, 4, 8, 16, 32, 64, 128, 256, 256}) + "m"},
        Policy{"ASleepingCallMeetingAFullPipeCounts", runOut + "P" + "m" + runOuts({2}) + "m"},
        // A wait that ends after some yields halves them; one that ends at its
        // first call, with no yield, does not.
        Policy{"AWaitEndingWhileYieldingHalves", runOuts({1, 2, 4}) + "ym" + runOuts({4, 8}) + "m"},
        Policy{"EachSuchWaitHalvesAgain", runOuts({1, 2, 4}) + "ymym" + runOuts({2}) + "m"},
        Policy{"HalvingStopsAtOne", runOuts({1}) + "ymymym" + runOuts({1, 2}) + "m"},
        Policy{"HalvingFromTheCap", runOuts({1, 2, 4, 8, 16, 32, 64, 128, 256}) + "ym" + runOuts({128}) + "m"},
        Policy{"AWaitEndingOnItsFirstCallKeepsTheCount", runOuts({1, 2}) + "m" + runOuts({4}) + "m"}),
    testing::PrintToStringParamName());

// End to end, with EAGAIN injected into the first vmsplice calls: strace keeps
// one rule a call, so one range of calls fails and all after it succeed. The
// trace shows each call, a letter a call: 'n' a vmsplice with
// SPLICE_F_NONBLOCK, 's' one without, a call that may sleep, and 'w' a wait in
// poll. Only runs out of yields fit in one range; PipeWait's halving after a
// wait that ends while yielding is for the table above.
struct Learning {
    const char* name;
    unsigned runOuts;  // waits that run out of yields before the pipe takes bytes again
};

// The calls of `runOuts` waits that each run out of yields, the sleeping calls
// after all but the last failing too, and then the first that do not fail.
// The number of them that fail is in `failing`.
std::string callsOf(unsigned runOuts, unsigned& failing) {
    const std::string yieldsRunOut = std::string(PipeWait::yieldsAtMost + 1, 'n') + "w";
    std::string calls;
    failing = 0;
    for (unsigned i = 0, sleeping = 1; i < runOuts; ++i, sleeping *= 2) {
        const bool last = i + 1 == runOuts;
        calls += yieldsRunOut;
        failing += PipeWait::yieldsAtMost + 1;
        for (unsigned k = 0; k < sleeping; ++k) {
            calls += last ? "s" : "sw";
            failing += last ? 0 : 1;
        }
    }
    return calls + "n";
}

class Learnings : public test::NeedsStrace<testing::TestWithParam<Learning>> {};

TEST_P(Learnings, ShowInTheCalls) {
    unsigned failing = 0;
    const std::string expected = callsOf(GetParam().runOuts, failing);
    test::TempDir dir;
    const std::string input = test::randomBytes(2 << 20, 11);
    dir.write("input.txt", input);
    const auto [got, trace] =
        test::runTraced({.cwd = dir.path()}, {"-e", "trace=vmsplice," + test::straceNames("poll")},
                        {"vmsplice:error=EAGAIN:when=1.." + std::to_string(failing)});
    test::expect(got, {.out = input});
    std::string calls;
    unsigned injected = 0;
    for (const auto& call : trace.calls) {
        if (call.is("vmsplice", "1,")) {
            calls += call.args.find("SPLICE_F_NONBLOCK") != std::string::npos ? 'n' : 's';
            injected += call.injected() ? 1 : 0;
        } else if (call.is("poll", "[{fd=1,")) {
            calls += 'w';
        }
    }
    EXPECT_EQ(injected, failing) << trace.text;
    EXPECT_EQ(calls.substr(0, expected.size()), expected) << trace.text;
}

INSTANTIATE_TEST_SUITE_P(PipeWaitStrace, Learnings,
                         testing::Values(
                             // A pipe that stays full: the yields, then a wait in
                             // poll, then a call that sleeps.
                             Learning{"OneRunOutThenOneSleepingCall", 1},
                             // The sleeping call fails too, and the next wait runs out.
                             Learning{"TwoRunOutsThenTwoSleepingCalls", 2},
                             Learning{"ThreeRunOutsThenFourSleepingCalls", 3}),
                         testing::PrintToStringParamName());

}  // namespace
