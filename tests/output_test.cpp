// Standard output that refuses, stalls or breaks: every byte goes out, or the
// failure is reported and the status is 1; a broken pipe ends the process by
// SIGPIPE unless the parent ignored or blocked it.

#include "child.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using test::Options;
using test::Sigpipe;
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

// Fatal line of the program, less its time stamp (checked elsewhere).
std::string message(const std::string& err) {
    return err.size() > 20 ? err.substr(20) : err;
}

struct BrokenPipe {
    const char* name;
    Sigpipe sigpipe;
    bool onStderr;  // the fatal line meets the broken pipe instead of the output
};

void PrintTo(const BrokenPipe& c, std::ostream* os) {
    *os << c.name;
}

class BrokenPipes : public testing::TestWithParam<BrokenPipe> {};

TEST_P(BrokenPipes, EndBySignalUnlessItIsIgnored) {
    const auto& c = GetParam();
    TempDir dir;
    if (!c.onStderr) {
        dir.write("input.txt", test::randomBytes(100000, 2));
    }
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    const Fd writer{ends[1]};
    Options o{.cwd = dir.path(), .sigpipe = c.sigpipe};
    (c.onStderr ? o.err : o.out) = writer.fd;
    const auto got = test::run(o);
    if (c.sigpipe == Sigpipe::byDefault) {
        EXPECT_TRUE(got.killedBy(SIGPIPE)) << got.describe();
        EXPECT_EQ(got.err, "");
    } else if (c.onStderr) {
        EXPECT_TRUE(got.exited(1)) << got.describe();
    } else {
        EXPECT_TRUE(got.exited(1)) << got.describe();
        EXPECT_EQ(message(got.err), "write /dev/stdout: broken pipe\n");
    }
    EXPECT_EQ(got.out, "");
}

INSTANTIATE_TEST_SUITE_P(Output, BrokenPipes,
                         testing::Values(BrokenPipe{"Default", Sigpipe::byDefault, false},
                                         BrokenPipe{"Ignored", Sigpipe::ignored, false},
                                         BrokenPipe{"Blocked", Sigpipe::blocked, false},
                                         BrokenPipe{"DefaultOnStderr", Sigpipe::byDefault, true},
                                         BrokenPipe{"IgnoredOnStderr", Sigpipe::ignored, true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    std::function<int(const TempDir&)> open;  // the descriptor for standard output
    std::string message;
    Options extra{};
};

void PrintTo(const Refusal& c, std::ostream* os) {
    *os << c.name;
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreReportedWithStatusOne) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string input = test::randomBytes(300000, 4);
    dir.write("input.txt", input);
    const Fd out{c.open(dir)};
    Options o = c.extra;
    o.cwd = dir.path();
    o.out = out.fd < 0 ? Stream::closed : out.fd;
    const auto got = test::run(o);
    EXPECT_TRUE(got.exited(1)) << got.describe();
    EXPECT_EQ(message(got.err), c.message + "\n");
    if (c.extra.fileSize) {
        // The limit cut a write short; what went out before it is the input's start.
        const std::string written = test::contents(dir.path() / "copy");
        EXPECT_EQ(written.size(), *c.extra.fileSize);
        EXPECT_TRUE(written == input.substr(0, written.size()));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Output, Refusals,
    testing::Values(Refusal{"FullDevice", [](const TempDir&) { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); },
                            "write /dev/stdout: no space left on device"},
                    Refusal{"Closed", [](const TempDir&) { return -1; }, "write /dev/stdout: bad file descriptor"},
                    Refusal{"OpenForReadingOnly",
                            [](const TempDir&) { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); },
                            "write /dev/stdout: bad file descriptor"},
                    Refusal{"FileSizeLimit",
                            [](const TempDir& d) {
                                return ::open((d.path() / "copy").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                              0644);
                            },
                            "write /dev/stdout: file too large", Options{.ignoreSigxfsz = true, .fileSize = 100000}}),
    [](const auto& info) { return std::string(info.param.name); });

// With standard error closed too there is nowhere to tell of the failure, but
// the status still does.
TEST(Output, ClosedOutputAndErrorStillGiveStatusOne) {
    TempDir dir;
    dir.write("input.txt", "some input\n");
    const auto got = test::run({.cwd = dir.path(), .out = Stream::closed, .err = Stream::closed});
    EXPECT_TRUE(got.exited(1)) << got.describe();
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
    Options o{.cwd = dir.path(), .out = writer.fd};
    test::Child child(o);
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
    const auto outcome = child.finish();
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input);
}

// Stopping the program while it is blocked on a full stream cuts that call
// short; it must go on from where the short call ended. To a pipe the output
// is lent with vmsplice, to a socket it is written with write(2).
class StopAndContinue : public testing::TestWithParam<bool> {};

TEST_P(StopAndContinue, ShortCallsLoseNothing) {
    TempDir dir;
    const std::string input = test::randomBytes(8 << 20, 6);
    dir.write("input.txt", input);
    test::Child child({.cwd = dir.path(), .outOnSocket = GetParam()});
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
    const auto outcome = child.finish();
    got += outcome.out;
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input);
}

INSTANTIATE_TEST_SUITE_P(Output, StopAndContinue, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ToSocket" : "ToPipe"; });

// Standard output that is not a pipe gets the same bytes.
struct Sink {
    const char* name;
    std::function<std::pair<int, int>(const TempDir&)> open;  // program's end, test's end (-1: read "copy")
};

void PrintTo(const Sink& c, std::ostream* os) {
    *os << c.name;
}

class Sinks : public testing::TestWithParam<Sink> {};

TEST_P(Sinks, GetEveryByte) {
    TempDir dir;
    const std::string input = test::randomBytes((5 << 20) + 3, 8);
    dir.write("input.txt", input);
    const auto [program, mine] = GetParam().open(dir);
    Fd out{program};
    const Fd in{mine};
    Options o{.cwd = dir.path(), .out = out.fd};
    test::Child child(o);
    out.close();
    std::string got = in.fd >= 0 ? test::drain(in.fd) : "";
    const auto outcome = child.finish();
    EXPECT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    if (in.fd < 0) {
        got = test::contents(dir.path() / "copy");
    }
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input);
}

INSTANTIATE_TEST_SUITE_P(Output, Sinks,
                         testing::Values(Sink{"RegularFile",
                                              [](const TempDir& d) {
                                                  return std::pair{
                                                      ::open((d.path() / "copy").c_str(),
                                                             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644),
                                                      -1};
                                              }},
                                         Sink{"Socket",
                                              [](const TempDir&) {
                                                  int ends[2];
                                                  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends),
                                                            0);
                                                  return std::pair{ends[0], ends[1]};
                                              }}),
                         [](const auto& info) { return std::string(info.param.name); });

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
    const auto outcome = test::run({.cwd = dir.path(), .out = writer.fd});
    writer.close();
    ASSERT_TRUE(outcome.exited(0)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    const std::string got = test::drain(reader.fd);
    EXPECT_EQ(got.size(), input.size());
    EXPECT_TRUE(got == input);
}

INSTANTIATE_TEST_SUITE_P(Output, LentPages, testing::Values(10, 100 << 10, 0), [](const auto& info) {
    return info.param != 0 ? std::to_string(info.param) + "Bytes" : std::string("AlmostPipeFull");
});

struct Injected {
    const char* name;
    std::string inject;
    std::string afterFault;  // what the trace shows the program doing next
    bool toFile = false;     // standard output a regular file instead of a pipe
};

void PrintTo(const Injected& c, std::ostream* os) {
    *os << c.name;
}

class InjectedWriteFaults : public testing::TestWithParam<Injected> {};

TEST_P(InjectedWriteFaults, AreRetriedWithoutLoss) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string input = test::randomBytes(3 << 20, 7);
    dir.write("input.txt", input);
    const auto copy = dir.path() / "copy";
    const Fd file{c.toFile ? ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644) : -1};
    Options o{.cwd = dir.path()};
    if (c.toFile) {
        o.out = file.fd;
    }
    const auto [got, trace] = test::runInjected(o, c.inject, {"-e", "trace=write,poll,vmsplice"});
    const auto injected = trace.find("(INJECTED)");
    ASSERT_NE(injected, std::string::npos) << trace;
    EXPECT_EQ(trace.compare(trace.find('\n', injected) + 1, c.afterFault.size(), c.afterFault), 0) << trace;
    EXPECT_TRUE(got.exited(0)) << got.describe();
    EXPECT_EQ(got.err, "");
    const std::string out = c.toFile ? test::contents(copy) : got.out;
    EXPECT_EQ(out.size(), input.size());
    EXPECT_TRUE(out == input);
}

INSTANTIATE_TEST_SUITE_P(
    Output, InjectedWriteFaults,
    testing::Values(Injected{"InterruptedToPipe", "vmsplice:error=EINTR:when=1..2", "vmsplice(1,"},
                    Injected{"WouldBlockToPipe", "vmsplice:error=EAGAIN:when=1..3", "poll([{fd=1,"},
                    Injected{"NoVmspliceFallsBackToWrite", "vmsplice:error=ENOSYS", "write(1,"},
                    Injected{"VmspliceRefusedFallsBackToWrite", "vmsplice:error=EINVAL:when=2", "write(1,"},
                    Injected{"InterruptedToFile", "write:error=EINTR:when=1..2", "write(1,", true},
                    Injected{"WouldBlockToFile", "write:error=EAGAIN:when=1..3", "poll([{fd=1,", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
