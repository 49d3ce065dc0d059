// Standard streams that refuse or break: the failure is reported and the
// status is 1, or the program ends by the signal a broken pipe or a file size
// limit raises unless the parent ignored or blocked it. Bytes lent to a pipe
// stay the input's after the program is gone.

#include "child.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <optional>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace {

using test::Disposition;
using test::Stream;

struct Refusal {
    const char* name;
    std::optional<std::string> input;  // none: no input.txt, so the fatal line is what is refused
    test::Options options;
    test::Expected want;
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreReportedOrEndTheProgram) {
    const auto& c = GetParam();
    test::TempDir dir;
    if (c.input) {
        dir.write("input.txt", *c.input);
    }
    auto o = c.options;
    o.cwd = dir.path();
    test::expect(test::run(o), c.want);
}

constexpr rlim_t limit = 100000;
const std::string input = test::randomBytes(3 * limit, 4);

const test::Expected killed{.end = test::killedBy(SIGPIPE)};
const test::Expected brokenPipe = test::failsWith("write /dev/stdout: broken pipe");
const test::Expected untold{.end = test::exits(1)};  // standard error is what failed
const test::Expected badDescriptor = test::failsWith("write /dev/stdout: bad file descriptor");
const test::Expected cutAndKilled{.out = input.substr(0, limit), .end = test::killedBy(SIGXFSZ)};
const test::Expected cutAndReported{
    .out = input.substr(0, limit), .message = "write /dev/stdout: file too large", .end = test::exits(1)};

INSTANTIATE_TEST_SUITE_P(
    Output, Refusals,
    testing::Values(
        Refusal{"BrokenPipe", input, {.out = Stream::brokenPipe()}, killed},
        Refusal{"BrokenPipeIgnored", input, {.out = Stream::brokenPipe(), .sigpipe = Disposition::ignored}, brokenPipe},
        Refusal{"BrokenPipeBlocked", input, {.out = Stream::brokenPipe(), .sigpipe = Disposition::blocked}, brokenPipe},
        Refusal{"BrokenPipeOnStderr", {}, {.err = Stream::brokenPipe()}, killed},
        Refusal{
            "BrokenPipeOnStderrIgnored", {}, {.err = Stream::brokenPipe(), .sigpipe = Disposition::ignored}, untold},
        Refusal{
            "BrokenPipeOnStderrBlocked", {}, {.err = Stream::brokenPipe(), .sigpipe = Disposition::blocked}, untold},
        Refusal{"FullDevice",
                input,
                {.out = Stream::opened("/dev/full", O_WRONLY)},
                test::failsWith("write /dev/stdout: no space left on device")},
        Refusal{"Closed", input, {.out = Stream::closed()}, badDescriptor},
        Refusal{"OpenForReadingOnly", input, {.out = Stream::opened("/dev/null", O_RDONLY)}, badDescriptor},
        // With nothing to write, a standard output that was never open lost nothing.
        Refusal{"ClosedWithNothingToWrite", "", {.out = Stream::closed()}, {}},
        // With standard error closed too, the status alone tells of the failure.
        Refusal{"ClosedAndStderrClosed", input, {.out = Stream::closed(), .err = Stream::closed()}, untold},
        // A file size limit cuts the output short at the limit; SIGXFSZ then
        // kills the program, unless it is ignored or blocked: then the write
        // fails with EFBIG, which is reported.
        Refusal{"FileSizeLimit", input, {.out = Stream::file(), .fileSize = limit}, cutAndKilled},
        Refusal{"FileSizeLimitIgnored",
                input,
                {.out = Stream::file(), .sigxfsz = Disposition::ignored, .fileSize = limit},
                cutAndReported},
        Refusal{"FileSizeLimitBlocked",
                input,
                {.out = Stream::file(), .sigxfsz = Disposition::blocked, .fileSize = limit},
                cutAndReported}),
    testing::PrintToStringParamName());

// Bytes lent to a pipe are read by whoever reads the pipe, perhaps long after
// the program has ended: they must still be the input's bytes then. Both
// sizes are past the least the program lends (64 KiB).
class LentPages : public testing::TestWithParam<std::size_t> {};

TEST_P(LentPages, AreIntactWhenReadAfterTheProgramEnded) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const test::Fd reader{ends[0]};
    test::Fd writer{ends[1]};
    // As large a pipe as any user may make, so that a large input fits whole.
    std::ifstream maxSize("/proc/sys/fs/pipe-max-size");
    int most = 0;
    maxSize >> most;
    const int capacity = ::fcntl(writer.get(), F_SETPIPE_SZ, most);
    ASSERT_GT(capacity, 0);
    // A page less than the pipe holds, as the bytes need not start on a page.
    const std::size_t size = GetParam() != 0 ? GetParam() : static_cast<std::size_t>(capacity) - 4096;
    ASSERT_LE(size, static_cast<std::size_t>(capacity));
    test::TempDir dir;
    const std::string lent = test::randomBytes(size, 9);
    dir.write("input.txt", lent);
    auto outcome = test::run({.cwd = dir.path(), .out = Stream::given(writer.get())});
    writer.reset();
    outcome.out = test::readToEnd(reader.get());
    test::expect(outcome, {.out = lent});
}

INSTANTIATE_TEST_SUITE_P(Output, LentPages, testing::Values(100 << 10, 0), [](const auto& info) {
    return info.param != 0 ? std::to_string(info.param) + "Bytes" : std::string("AlmostPipeFull");
});

}  // namespace
