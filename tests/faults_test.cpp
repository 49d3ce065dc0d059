// Faults the system rarely gives on demand, injected with strace into the
// calls that read input.txt and write and close standard output: each is
// retried or reported. The trace shows that the fault was injected and what the program
// did after the last one.

#include "child.hpp"
#include "describe.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <vector>

#include <fcntl.h>

namespace {

using test::failsWith;
using test::Stream;

// The calls on input.txt, by its path and by its descriptor. Faults injected
// into these reach no other file, such as the libraries a dynamic build loads.
const std::vector<std::string> inputCalls{"-P", "input.txt"};
// The output calls. A target with no poll call (arm64), and qemu, wait in ppoll.
const std::vector<std::string> outputCalls{"-e", "trace=write,vmsplice,?poll,ppoll"};

// The calls on standard output when it is the file "copy" in the working
// directory: its writes and its close.
const std::vector<std::string> copyCalls{"-P", "copy"};
const Stream copy = Stream::opened("copy", O_WRONLY | O_CREAT | O_TRUNC);

const std::string input = test::randomBytes(3 << 20, 7);

struct Injected {
    const char* name;
    const std::vector<std::string>& calls;  // those traced, and open to the faults
    std::vector<std::string> faults;
    std::string next;  // how the line after the last fault starts; a poll may be a ppoll, an openat an open
    Stream out;
    test::Expected want;
    std::string contents = input;  // of input.txt
};

// musl opens with open where the system has it (x86-64), glibc with openat.
bool startsCall(const std::string& line, const std::string& call) {
    const std::string openat = "openat(";
    return line.starts_with(call) || (call.starts_with("poll(") && line.starts_with("p" + call)) ||
           (call.starts_with(openat) && line.starts_with("open(" + call.substr(openat.size())));
}

const test::Expected whole{.out = input};

class Faults : public testing::TestWithParam<Injected> {};

TEST_P(Faults, AreRetriedOrReported) {
    const auto& c = GetParam();
    test::TempDir dir;
    dir.write("input.txt", c.contents);
    const auto [got, trace] = test::runTraced({.cwd = dir.path(), .out = c.out}, c.calls, c.faults);
    test::expect(got, c.want);
    const auto calls = test::lines(trace);
    const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const std::string& line) { return line.ends_with("(INJECTED)"); });
    ASSERT_NE(last, calls.rend()) << "no fault was injected:\n" << trace;
    ASSERT_NE(last, calls.rbegin()) << "nothing after the fault:\n" << trace;
    EXPECT_TRUE(startsCall(*std::prev(last), c.next)) << "the line after the last fault is not " << c.next << "...:\n"
                                                      << trace;
}

const std::string ioError = test::failureText("read input.txt", EIO);

INSTANTIATE_TEST_SUITE_P(
    Input, Faults,
    testing::Values(
        Injected{"ReadError", inputCalls, {"read:error=EIO"}, "close(", Stream::pipe(), failsWith(ioError)},
        Injected{
            "ReadErrorAfterData", inputCalls, {"read:error=EIO:when=2+"}, "close(", Stream::pipe(), failsWith(ioError)},
        Injected{"OpenError",
                 inputCalls,
                 {"?open,openat:error=EMFILE"},
                 "+++ exited with 1 +++",
                 Stream::pipe(),
                 failsWith(test::failureText("open input.txt", EMFILE))},
        Injected{"InterruptedOpen", inputCalls, {"?open,openat:error=EINTR:when=1"}, "openat(", Stream::pipe(), whole},
        Injected{"InterruptedRead", inputCalls, {"read:error=EINTR:when=1..2"}, "read(", Stream::pipe(), whole}),
    testing::PrintToStringParamName());

INSTANTIATE_TEST_SUITE_P(
    Output, Faults,
    testing::Values(
        Injected{
            "InterruptedToPipe", outputCalls, {"vmsplice:error=EINTR:when=1..2"}, "vmsplice(1,", Stream::pipe(), whole},
        // A full pipe: the CPU is yielded (untraced) and the pipe tried again,
        // PipeWait::yieldsAtMost times at most; then the program waits in poll.
        Injected{
            "WouldBlockToPipe", outputCalls, {"vmsplice:error=EAGAIN:when=1..3"}, "vmsplice(1,", Stream::pipe(), whole},
        Injected{"StaysFullToPipe",
                 outputCalls,
                 {"vmsplice:error=EAGAIN:when=1..17"},
                 "poll([{fd=1,",
                 Stream::pipe(),
                 whole},
        Injected{
            "NoVmspliceFallsBackToWrite", outputCalls, {"vmsplice:error=ENOSYS"}, "write(1,", Stream::pipe(), whole},
        Injected{"VmspliceRefusedFallsBackToWrite",
                 outputCalls,
                 {"vmsplice:error=EINVAL:when=2"},
                 "write(1,",
                 Stream::pipe(),
                 whole},
        Injected{"InterruptedToFile", outputCalls, {"write:error=EINTR:when=1..2"}, "write(1,", Stream::file(), whole},
        Injected{
            "WouldBlockToFile", outputCalls, {"write:error=EAGAIN:when=1..3"}, "poll([{fd=1,", Stream::file(), whole},
        // Waiting for room, interrupted: the wait starts again.
        Injected{"InterruptedWaitToFile",
                 outputCalls,
                 {"write:error=EAGAIN:when=1", "?poll,ppoll:error=EINTR:when=1"},
                 "poll([{fd=1,",
                 Stream::file(),
                 whole},
        // Taking nothing is how a device says it is full; asking again would
        // never end. Only the first write is refused, so a retry would succeed.
        Injected{"NothingWrittenToFile",
                 outputCalls,
                 {"write:retval=0:when=1"},
                 "write(2,",
                 Stream::file(),
                 failsWith(test::failureText("write /dev/stdout", ENOSPC))},
        // Some file systems (NFS, many FUSE ones) take every write and tell of a
        // failure only when the file is closed. The descriptor is gone then,
        // even after EINTR, so nothing is retried.
        Injected{"CloseFailsWithIoError",
                 copyCalls,
                 {"close:error=EIO"},
                 "+++ exited with 1 +++",
                 copy,
                 failsWith(test::failureText("write /dev/stdout", EIO))},
        Injected{"CloseFailsWithNoSpace",
                 copyCalls,
                 {"close:error=ENOSPC"},
                 "+++ exited with 1 +++",
                 copy,
                 failsWith(test::failureText("write /dev/stdout", ENOSPC))},
        Injected{"CloseFailsOverQuota",
                 copyCalls,
                 {"close:error=EDQUOT"},
                 "+++ exited with 1 +++",
                 copy,
                 failsWith(test::failureText("write /dev/stdout", EDQUOT))},
        Injected{"CloseInterrupted",
                 copyCalls,
                 {"close:error=EINTR"},
                 "+++ exited with 1 +++",
                 copy,
                 failsWith(test::failureText("write /dev/stdout", EINTR))},
        Injected{"CloseOfABadDescriptor",
                 copyCalls,
                 {"close:error=EBADF"},
                 "+++ exited with 1 +++",
                 copy,
                 failsWith(test::failureText("write /dev/stdout", EBADF))},
        // With no bytes to write, a descriptor that was never open lost nothing.
        Injected{"CloseOfABadDescriptorWithNothingWritten",
                 copyCalls,
                 {"close:error=EBADF"},
                 "+++ exited with 0 +++",
                 copy,
                 {},
                 ""}),
    testing::PrintToStringParamName());

}  // namespace
