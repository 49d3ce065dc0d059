// Standard output that refuses, stalls or breaks: every byte goes out, or the
// failure is reported and the status is 1; a broken pipe ends the process by
// SIGPIPE unless the parent ignored or blocked it.

#include "child.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using test::Disposition;
using test::Options;
// The rows below live in this namespace, so GoogleTest looks for their PrintTo
// here (argument-dependent lookup), a use clang-tidy does not see.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)
using test::Sink;
using test::Stream;
using test::TempDir;

// A descriptor that the test closes when done.
struct Fd {
    int fd = -1;
    explicit Fd(int owned) : fd(owned) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&&) = delete;
    Fd& operator=(Fd&&) = delete;
    ~Fd() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(std::exchange(fd, -1));
        }
    }
};

struct BrokenPipe {
    const char* name;
    Disposition sigpipe;
    int Options::*broken;  // the stream that is a pipe with no reader
    void (*arrange)(const TempDir&);
    test::Expected want;
};

void withInput(const TempDir& d) {
    d.write("input.txt", test::randomBytes(100000, 2));
}

// Without input.txt, the fatal line is what meets the broken pipe.
void withoutInput(const TempDir& /*dir*/) {}

class BrokenPipes : public testing::TestWithParam<BrokenPipe> {};

TEST_P(BrokenPipes, EndBySignalUnlessItIsIgnored) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const Fd writer{ends[1]};
    Options o{.cwd = dir.path(), .sigpipe = c.sigpipe};
    o.*c.broken = writer.fd;
    test::expect(test::run(o), c.want);
}

const test::Expected killed{.end = test::killedBy(SIGPIPE)};
const test::Expected reported{.message = "write /dev/stdout: broken pipe", .end = test::exits(1)};
const test::Expected untold{.end = test::exits(1)};  // standard error is the broken pipe

INSTANTIATE_TEST_SUITE_P(
    Output, BrokenPipes,
    testing::Values(BrokenPipe{"Default", Disposition::byDefault, &Options::out, withInput, killed},
                    BrokenPipe{"Ignored", Disposition::ignored, &Options::out, withInput, reported},
                    BrokenPipe{"Blocked", Disposition::blocked, &Options::out, withInput, reported},
                    BrokenPipe{"DefaultOnStderr", Disposition::byDefault, &Options::err, withoutInput, killed},
                    BrokenPipe{"IgnoredOnStderr", Disposition::ignored, &Options::err, withoutInput, untold},
                    BrokenPipe{"BlockedOnStderr", Disposition::blocked, &Options::err, withoutInput, untold}),
    testing::PrintToStringParamName());

struct Refusal {
    const char* name;
    int (*open)();  // the descriptor for standard output
    std::string message;
};

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreReportedWithStatusOne) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("input.txt", test::randomBytes(300000, 4));
    const Fd out{c.open()};
    test::expectFatal(test::run({.cwd = dir.path(), .out = out.fd}), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Output, Refusals,
    testing::Values(Refusal{"FullDevice", [] { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
                            "write /dev/stdout: no space left on device"},
                    Refusal{"Closed", [] { return Stream::closed; }, "write /dev/stdout: bad file descriptor"},
                    Refusal{"OpenForReadingOnly", [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
                            "write /dev/stdout: bad file descriptor"}),
    testing::PrintToStringParamName());

// A file size limit cuts the output short at the limit. SIGXFSZ then kills
// the program, as it would any program, unless the parent ignored or blocked
// it: then the write fails with EFBIG, which is reported.
struct FileSizeLimit {
    const char* name;
    Disposition sigxfsz;
    test::Expected want;
};

constexpr rlim_t limit = 100000;
const std::string beyondLimit = test::randomBytes(3 * limit, 4);
const test::Expected cutAndKilled{.out = beyondLimit.substr(0, limit), .end = test::killedBy(SIGXFSZ)};
const test::Expected cutAndReported{
    .out = beyondLimit.substr(0, limit), .message = "write /dev/stdout: file too large", .end = test::exits(1)};

class FileSizeLimits : public testing::TestWithParam<FileSizeLimit> {};

TEST_P(FileSizeLimits, StopTheOutputThere) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("input.txt", beyondLimit);
    test::expect(test::run({.cwd = dir.path(), .out = Stream::file, .sigxfsz = c.sigxfsz, .fileSize = limit}), c.want);
}

INSTANTIATE_TEST_SUITE_P(Output, FileSizeLimits,
                         testing::Values(FileSizeLimit{"Default", Disposition::byDefault, cutAndKilled},
                                         FileSizeLimit{"Ignored", Disposition::ignored, cutAndReported},
                                         FileSizeLimit{"Blocked", Disposition::blocked, cutAndReported}),
                         testing::PrintToStringParamName());

// With standard error closed too there is nowhere to tell of the failure, but
// the status still does.
TEST(Output, ClosedOutputAndErrorStillGiveStatusOne) {
    TempDir dir;
    dir.write("input.txt", "some input\n");
    test::expect(test::run({.cwd = dir.path(), .out = Stream::closed, .err = Stream::closed}), {.end = test::exits(1)});
}

// A pipe left in non-blocking mode by the parent, drained slowly: the output
// waits for room instead of failing with EAGAIN.
TEST(Output, NonBlockingPipeWithSlowReaderGetsEveryByte) {
    TempDir dir;
    const std::string input = test::randomBytes(2 << 20, 5);
    dir.write("input.txt", input);
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Fd reader{ends[0]};
    Fd writer{ends[1]};
    ASSERT_EQ(::fcntl(writer.fd, F_SETFL, O_NONBLOCK), 0);
    test::Child child({.cwd = dir.path(), .out = writer.fd});
    writer.close();

    std::string got;
    std::vector<char> chunk(16384);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        const ssize_t n = ::read(reader.fd, chunk.data(), chunk.size());
        if (n <= 0) {
            break;
        }
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    auto outcome = child.finish();
    outcome.out = got;
    test::expectEchoed(outcome, input);
}

// Stopping the program while it is blocked on a full stream cuts that call
// short; it must go on from where the short call ended. To a pipe the output
// is lent with vmsplice, to a socket it is written with write(2).
class StopAndContinue : public testing::TestWithParam<Sink> {};

TEST_P(StopAndContinue, ShortCallsLoseNothing) {
    TempDir dir;
    const std::string input = test::randomBytes(8 << 20, 6);
    dir.write("input.txt", input);
    test::Child child({.cwd = dir.path(), .out = GetParam().stream});
    std::string got;
    std::vector<char> chunk(65536);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ::kill(child.pid(), SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ::kill(child.pid(), SIGCONT);
        const ssize_t n = ::read(child.outFd(), chunk.data(), chunk.size());
        ASSERT_GT(n, 0);
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    auto outcome = child.finish();
    outcome.out.insert(0, got);
    test::expectEchoed(outcome, input);
}

INSTANTIATE_TEST_SUITE_P(Output, StopAndContinue,
                         testing::Values(Sink{"ToPipe", Stream::pipe}, Sink{"ToSocket", Stream::socket}),
                         testing::PrintToStringParamName());

// Standard output that is not a pipe gets the same bytes.
class Sinks : public testing::TestWithParam<Sink> {};

TEST_P(Sinks, GetEveryByte) {
    TempDir dir;
    const std::string input = test::randomBytes((5 << 20) + 3, 8);
    dir.write("input.txt", input);
    test::expectEchoed(test::run({.cwd = dir.path(), .out = GetParam().stream}), input);
}

INSTANTIATE_TEST_SUITE_P(Output, Sinks,
                         testing::Values(Sink{"RegularFile", Stream::file}, Sink{"Socket", Stream::socket}),
                         testing::PrintToStringParamName());

// Bytes lent to a pipe are read by whoever reads the pipe, perhaps long after
// the program has ended: they must still be the input's bytes then.
class LentPages : public testing::TestWithParam<std::size_t> {};

TEST_P(LentPages, AreIntactWhenReadAfterTheProgramEnded) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const Fd reader{ends[0]};
    Fd writer{ends[1]};
    // As large a pipe as any user may make, so that a large input fits whole.
    std::ifstream maxSize("/proc/sys/fs/pipe-max-size");
    int most = 0;
    maxSize >> most;
    const int capacity = ::fcntl(writer.fd, F_SETPIPE_SZ, most);
    ASSERT_GT(capacity, 0);
    // A page less than the pipe holds, as the bytes need not start on a page.
    const std::size_t size = GetParam() != 0 ? GetParam() : static_cast<std::size_t>(capacity) - 4096;
    ASSERT_LE(size, static_cast<std::size_t>(capacity));
    TempDir dir;
    const std::string input = test::randomBytes(size, 9);
    dir.write("input.txt", input);
    auto outcome = test::run({.cwd = dir.path(), .out = writer.fd});
    writer.close();
    outcome.out = test::drain(reader.fd);
    test::expectEchoed(outcome, input);
}

INSTANTIATE_TEST_SUITE_P(Output, LentPages, testing::Values(10, 100 << 10, 0), [](const auto& info) {
    return info.param != 0 ? std::to_string(info.param) + "Bytes" : std::string("AlmostPipeFull");
});

// Faults injected into the output calls with strace. The trace shows that the
// fault was injected and what the program did after the last one.
struct Injected {
    const char* name;
    std::vector<std::string> faults;
    std::string afterFault;
    Sink sink;
    test::Expected want;
};

const std::string injectedInput = test::randomBytes(3 << 20, 7);
const test::Expected whole{.out = injectedInput};
constexpr Sink toPipe{"pipe", Stream::pipe};
constexpr Sink toFile{"file", Stream::file};

class InjectedWriteFaults : public testing::TestWithParam<Injected> {};

TEST_P(InjectedWriteFaults, AreRetriedOrReported) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("input.txt", injectedInput);
    const auto [got, trace] =
        test::runTraced({.cwd = dir.path(), .out = c.sink.stream}, {"-e", "trace=write,poll,vmsplice"}, c.faults);
    test::expect(got, c.want);
    const auto calls = test::lines(trace);
    const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                   [](const std::string& line) { return line.ends_with("(INJECTED)"); });
    ASSERT_NE(last, calls.rend()) << trace;
    ASSERT_NE(last, calls.rbegin()) << "nothing after the fault\n" << trace;
    EXPECT_TRUE(std::prev(last)->starts_with(c.afterFault))
        << "the call after the last fault is not " << c.afterFault << "...:\n"
        << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Output, InjectedWriteFaults,
    testing::Values(Injected{"InterruptedToPipe", {"vmsplice:error=EINTR:when=1..2"}, "vmsplice(1,", toPipe, whole},
                    // A full pipe: the CPU is yielded (untraced) and the pipe tried again,
                    // 16 times at most; then the program waits in poll.
                    Injected{"WouldBlockToPipe", {"vmsplice:error=EAGAIN:when=1..3"}, "vmsplice(1,", toPipe, whole},
                    Injected{"StaysFullToPipe", {"vmsplice:error=EAGAIN:when=1..17"}, "poll([{fd=1,", toPipe, whole},
                    Injected{"NoVmspliceFallsBackToWrite", {"vmsplice:error=ENOSYS"}, "write(1,", toPipe, whole},
                    Injected{
                        "VmspliceRefusedFallsBackToWrite", {"vmsplice:error=EINVAL:when=2"}, "write(1,", toPipe, whole},
                    Injected{"InterruptedToFile", {"write:error=EINTR:when=1..2"}, "write(1,", toFile, whole},
                    Injected{"WouldBlockToFile", {"write:error=EAGAIN:when=1..3"}, "poll([{fd=1,", toFile, whole},
                    // Waiting for room, interrupted: the wait starts again.
                    Injected{"InterruptedWaitToFile",
                             {"write:error=EAGAIN:when=1", "poll:error=EINTR:when=1"},
                             "poll([{fd=1,",
                             toFile,
                             whole},
                    // Taking nothing is how a device says it is full; asking again would
                    // never end. Only the first write is refused, so a retry would succeed.
                    Injected{"NothingWrittenToFile",
                             {"write:retval=0:when=1"},
                             "write(2,",
                             toFile,
                             {.message = "write /dev/stdout: no space left on device", .end = test::exits(1)}}),
    testing::PrintToStringParamName());

}  // namespace
