// How lending to a pipe waits while the pipe is full (platform/pipeWait.hpp):
// the whole policy as PipeWait answers it, call by call, and what of it the
// program's calls show under strace.

#include "platform/pipeWait.hpp"
#include "child.hpp"
#include "table.hpp"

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
        Policy{"EachWaitHasItsOwnYields", std::string(15, 'y') + "m" + std::string(15, 'y') + "m" + runOuts({1}) + "m"},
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
// trace shows each call's flags: 'n' with SPLICE_F_NONBLOCK, 's' without, a
// call that may sleep. Only runs out of yields fit in one range; PipeWait's
// halving after a wait that ends while yielding is for the table above.
struct Learning {
    const char* name;
    int injected;       // vmsplice calls 1 to this fail with EAGAIN
    std::string flags;  // of the first calls
};

// The calls of a wait that runs out of yields: the first and each retry.
const std::string runOutFlags(PipeWait::yieldsAtMost + 1, 'n');

class Learnings : public testing::TestWithParam<Learning> {};

TEST_P(Learnings, ShowInTheCallsFlags) {
    const auto& c = GetParam();
    test::TempDir dir;
    const std::string input = test::randomBytes(2 << 20, 11);
    dir.write("input.txt", input);
    const auto [got, trace] = test::runTraced({.cwd = dir.path()}, {"-e", "trace=vmsplice"},
                                              {"vmsplice:error=EAGAIN:when=1.." + std::to_string(c.injected)});
    test::expect(got, {.out = input});
    std::string flags;
    int injected = 0;
    for (const auto& line : test::lines(trace)) {
        if (line.starts_with("vmsplice(1,")) {
            flags += line.find("SPLICE_F_NONBLOCK") != std::string::npos ? 'n' : 's';
            injected += line.ends_with("(INJECTED)") ? 1 : 0;
        }
    }
    EXPECT_EQ(injected, c.injected) << trace;
    EXPECT_EQ(flags.substr(0, c.flags.size()), c.flags) << trace;
}

INSTANTIATE_TEST_SUITE_P(PipeWait, Learnings,
                         testing::Values(Learning{"OneRunOutThenOneSleepingCall", 17, runOutFlags + "s" + "n"},
                                         // The sleeping call fails too, and the next wait runs out.
                                         Learning{"TwoRunOutsThenTwoSleepingCalls", 35,
                                                  runOutFlags + "s" + runOutFlags + "ss" + "n"},
                                         Learning{"ThreeRunOutsThenFourSleepingCalls", 54,
                                                  runOutFlags + "s" + runOutFlags + "ss" + runOutFlags + "ssss" + "n"}),
                         testing::PrintToStringParamName());

}  // namespace
