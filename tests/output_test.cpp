// Standard streams that refuse or break, descriptors that never take bytes,
// or a file system that fails: the failure is reported and the status is 1,
// within seconds, or the program ends by the signal a broken pipe or a file
// size limit raises unless the parent ignored or blocked it. Nothing is taken
// from a stream that is not the program's to read. Bytes lent to a pipe stay
// the input's after the program is gone.

#include "platform/writeAll.hpp"
#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/failingFsMount.hpp"
#include "support/fd.hpp"
#include "support/loopFs.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>

namespace {

using test::Disposition;
using test::failsWith;
using test::FsType;
using test::Stream;

// Long enough for the slowest target to end a small case; a case that hangs
// or spins is killed then.
constexpr std::chrono::seconds deadline(60);
// The most CPU such a case may use: a spinning one uses all it can.
constexpr std::chrono::seconds cpuAtMost(2);

struct Refusal {
    std::string name;
    std::optional<std::string> input;  // none: no input.txt, so the fatal line is what is refused
    test::Options options;
    test::Expected want;
};

// Runs `c` in the folder `at` of `dir`, where input.txt is written as the row says.
void expectRefusal(const Refusal& c, const test::TempDir& dir, const std::string& at = ".") {
    if (c.input) {
        dir.write(at + "/input.txt", *c.input);
    }
    auto o = c.options;
    o.cwd = dir.path() / at;
    o.deadline = deadline;
    const auto got = test::run(o);
    test::expect(got, c.want);
    EXPECT_LT(got.cpu, cpuAtMost) << got.describe();
}

class Refusals : public testing::TestWithParam<Refusal> {};

TEST_P(Refusals, AreReportedOrEndTheProgram) {
    const test::TempDir dir;
    expectRefusal(GetParam(), dir);
}

// The same, with input.txt on a file system that takes a snapshot of it, which
// then goes out in place of a copy in memory.
class RefusalsFromASnapshot : public test::NeedsMount<testing::TestWithParam<std::tuple<FsType, Refusal>>> {};

TEST_P(RefusalsFromASnapshot, AreReportedOrEndTheProgram) {
    const auto& [type, c] = GetParam();
    const test::TempDir dir;
    const test::LoopFs fs(dir, type);
    if (!fs.refused().empty()) {
        GTEST_SKIP() << fs.refused();
    }
    expectRefusal(c, dir, fs.path().filename());
}

constexpr rlim_t limit = 100000;
const std::string input = test::randomBytes(3 * limit, 4);

const test::Expected killed{.end = test::killedBy(SIGPIPE)};
const test::Expected brokenPipe = failsWith(test::failureText("write /dev/stdout", EPIPE));
const test::Expected untold{.end = test::exits(1)};  // standard error is what failed
const std::string badDescriptor = test::failureText("write /dev/stdout", EBADF);
const std::string wouldBlock = test::failureText("write /dev/stdout", EAGAIN);
const test::Expected cutAndKilled{.out = input.substr(0, limit), .end = test::killedBy(SIGXFSZ)};
const test::Expected cutAndReported{
    .out = input.substr(0, limit), .message = test::failureText("write /dev/stdout", EFBIG), .end = test::exits(1)};

// An eventfd adds the 8 bytes written to it, as a number, to its count, and
// takes nothing that would pass the most it may hold, 2^64 - 2; poll calls it
// ready while its count is below that. These 8 bytes read the same in either
// byte order.
constexpr std::uint64_t tooMuch = 0xfffffffe'feffffff;
std::string bytesOf(std::uint64_t n) {
    std::string s(sizeof n, '\0');
    std::memcpy(s.data(), &n, sizeof n);
    return s;
}
constexpr std::uint64_t counted = UINT64_MAX - tooMuch;  // so that adding tooMuch passes the most by 1

// Standard output given as the read end of a pipe or FIFO that another
// writer's bytes wait in, or none do, with an input too small to be lent and
// one large enough: the write fails as on any descriptor open only for reading,
// and the other writer's bytes are all still there.
std::vector<Refusal> readEnds() {
    const std::string small = test::randomBytes(platform::lendAtLeast / 2, 5);
    const std::string large = test::randomBytes(platform::lendAtLeast * 3, 6);
    const std::string theirs = test::randomBytes(platform::lendAtLeast * 4, 7);
    const std::string none;
    std::vector<Refusal> rows;
    for (const bool fifo : {false, true}) {
        for (const auto* in : {&small, &large}) {
            for (const auto* waiting : {&theirs, &none}) {
                rows.push_back({std::string("ReadEndOf") + (fifo ? "Fifo" : "Pipe") +
                                    (in == &small ? "Small" : "Large") +
                                    (waiting->empty() ? "Input" : "InputWithOtherBytesWaiting"),
                                *in,
                                {.out = Stream::readEnd(*waiting, fifo)},
                                failsWith(badDescriptor, *waiting)});
            }
        }
    }
    return rows;
}

std::vector<Refusal> refusals() {
    std::vector<Refusal> rows{
        {"BrokenPipe", input, {.out = Stream::brokenPipe()}, killed},
        {"BrokenPipeIgnored", input, {.out = Stream::brokenPipe(), .sigpipe = Disposition::ignored}, brokenPipe},
        {"BrokenPipeBlocked", input, {.out = Stream::brokenPipe(), .sigpipe = Disposition::blocked}, brokenPipe},
        {"BrokenPipeOnStderr", {}, {.err = Stream::brokenPipe()}, killed},
        {"BrokenPipeOnStderrIgnored", {}, {.err = Stream::brokenPipe(), .sigpipe = Disposition::ignored}, untold},
        {"BrokenPipeOnStderrBlocked", {}, {.err = Stream::brokenPipe(), .sigpipe = Disposition::blocked}, untold},
        {"FullDevice",
         input,
         {.out = Stream::opened("/dev/full", O_WRONLY)},
         failsWith(test::failureText("write /dev/stdout", ENOSPC))},
        {"HungUpTerminal",
         input,
         {.out = Stream::hungUpTerminal()},
         failsWith(test::failureText("write /dev/stdout", EIO))},
        {"Closed", input, {.out = Stream::closed()}, failsWith(badDescriptor)},
        {"OpenForReadingOnly", input, {.out = Stream::opened("/dev/null", O_RDONLY)}, failsWith(badDescriptor)},
        // The exception for an empty input (printAndClose.cpp).
        {"ClosedWithNothingToWrite", "", {.out = Stream::closed()}, {}},
        // With standard error closed too, the status alone tells of the failure.
        {"ClosedAndStderrClosed", input, {.out = Stream::closed(), .err = Stream::closed()}, untold},
        // A file size limit cuts the output short at the limit; SIGXFSZ then
        // kills the program, unless it is ignored or blocked: then the write
        // fails with EFBIG, which is reported.
        {"FileSizeLimit", input, {.out = Stream::file(), .fileSize = limit}, cutAndKilled},
        {"FileSizeLimitIgnored",
         input,
         {.out = Stream::file(), .sigxfsz = Disposition::ignored, .fileSize = limit},
         cutAndReported},
        {"FileSizeLimitBlocked",
         input,
         {.out = Stream::file(), .sigxfsz = Disposition::blocked, .fileSize = limit},
         cutAndReported},
        // A descriptor that poll calls ready but that never takes the bytes.
        {"EventCounterThatTakesNoMore",
         bytesOf(tooMuch),
         {.out = Stream::eventCounter(counted)},
         failsWith(wouldBlock, bytesOf(counted))},
    };
    for (auto& row : readEnds()) {
        rows.push_back(std::move(row));
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Output, Refusals, testing::ValuesIn(refusals()), testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(OutputMount, RefusalsFromASnapshot,
                         testing::Combine(testing::Values(FsType::xfs, FsType::btrfs), testing::ValuesIn(refusals())),
                         test::onEach);

// A real file system that fails: one that takes every write and fails the
// close (printAndClose.hpp tells who does); and one whose writes answer
// EAGAIN for ever, which poll can't wait out on a regular file.
struct Failing {
    const char* name;
    std::string fault;  // failingfs's
    int flags;          // of standard output, the file "copy" there
    test::Expected want;
};

class FailingFileSystems : public test::NeedsFuse<testing::TestWithParam<Failing>> {};

TEST_P(FailingFileSystems, AreReportedWithStatusOne) {
    const auto& c = GetParam();
    test::TempDir dir;
    dir.write("input.txt", input);
    std::filesystem::create_directory(dir.path() / "mnt");
    const test::FailingFs fs(dir.path() / "mnt", {c.fault});
    const auto got = test::run({.cwd = dir.path(),
                                .out = Stream::opened("mnt/copy", O_WRONLY | O_CREAT | O_TRUNC | c.flags),
                                .deadline = deadline});
    test::expect(got, c.want);
    EXPECT_LT(got.cpu, cpuAtMost) << got.describe();
}

// The file holds every byte: what it took.
INSTANTIATE_TEST_SUITE_P(OutputFuse, FailingFileSystems,
                         testing::Values(Failing{"CloseFailsWithNoSpace", "flush=ENOSPC", 0,
                                                 failsWith(test::failureText("write /dev/stdout", ENOSPC), input)},
                                         Failing{"CloseFailsOverQuota", "flush=EDQUOT", 0,
                                                 failsWith(test::failureText("write /dev/stdout", EDQUOT), input)},
                                         Failing{"CloseFailsWithIoError", "flush=EIO", 0,
                                                 failsWith(test::failureText("write /dev/stdout", EIO), input)},
                                         Failing{"WriteWouldBlock", "write=EAGAIN", 0, failsWith(wouldBlock)},
                                         Failing{"WriteWouldBlockWhereNonBlocking", "write=EAGAIN", O_NONBLOCK,
                                                 failsWith(wouldBlock)}),
                         testing::PrintToStringParamName());

// A datagram or seqpacket socket as standard output gets the input as one
// message, or, where the input is larger than the socket's buffer, refuses it
// whole (EMSGSIZE): nothing is split into messages, and nothing is delivered
// of what fails.
struct Datagram {
    const char* name;
    int type;                    // of the socket
    bool pastTheBuffer = false;  // the input one byte larger than the socket's buffer
};

// Runs `c` with input.txt in the folder `at` of `dir`.
void expectWholeOrNothing(const Datagram& c, const test::TempDir& dir, const std::string& at = ".") {
    int ends[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, ends), 0);
    const test::Fd mine{ends[0]};
    const test::Fd theirs{ends[1]};
    int buffer = 0;  // what a new socket of the type gets
    socklen_t length = sizeof buffer;
    ASSERT_EQ(::getsockopt(theirs.get(), SOL_SOCKET, SO_SNDBUF, &buffer, &length), 0);
    const std::string bytes = test::randomBytes(c.pastTheBuffer ? static_cast<std::size_t>(buffer) + 1 : 1000, 10);
    dir.write(at + "/input.txt", bytes);
    std::vector<std::string> messages;
    test::Child child({.cwd = dir.path() / at, .out = Stream::messages(c.type), .deadline = deadline});
    auto got = child.finish([&](std::string_view message) { messages.emplace_back(message); });
    for (const auto& message : messages) {
        got.out += message;
    }
    test::expect(got, c.pastTheBuffer ? failsWith(test::failureText("write /dev/stdout", EMSGSIZE))
                                      : test::Expected{.out = bytes});
    EXPECT_EQ(messages.size(), c.pastTheBuffer ? 0U : 1U);
}

class Datagrams : public testing::TestWithParam<Datagram> {};

TEST_P(Datagrams, CarryTheInputWholeOrNothing) {
    const test::TempDir dir;
    expectWholeOrNothing(GetParam(), dir);
}

class DatagramsFromASnapshot : public test::NeedsMount<testing::TestWithParam<std::tuple<FsType, Datagram>>> {};

TEST_P(DatagramsFromASnapshot, CarryTheInputWholeOrNothing) {
    const auto& [type, c] = GetParam();
    const test::TempDir dir;
    const test::LoopFs fs(dir, type);
    if (!fs.refused().empty()) {
        GTEST_SKIP() << fs.refused();
    }
    expectWholeOrNothing(c, dir, fs.path().filename());
}

const auto datagrams =
    testing::Values(Datagram{.name = "DatagramOfASmallInput", .type = SOCK_DGRAM},
                    Datagram{.name = "DatagramPastTheBuffer", .type = SOCK_DGRAM, .pastTheBuffer = true},
                    Datagram{.name = "SeqpacketOfASmallInput", .type = SOCK_SEQPACKET},
                    Datagram{.name = "SeqpacketPastTheBuffer", .type = SOCK_SEQPACKET, .pastTheBuffer = true});
INSTANTIATE_TEST_SUITE_P(Output, Datagrams, datagrams, testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(OutputMount, DatagramsFromASnapshot,
                         testing::Combine(testing::Values(FsType::xfs, FsType::btrfs), datagrams), test::onEach);

// Bytes lent to a pipe are read by whoever reads the pipe, perhaps long after
// the program has ended: they must still be the input's bytes then. The trace
// shows that they were lent, every one.
class LentPages : public test::NeedsStrace<testing::TestWithParam<std::size_t>> {};

TEST_P(LentPages, AreIntactWhenReadAfterTheProgramEnded) {
    test::TempDir dir;
    const std::size_t size = GetParam() != 0 ? GetParam() : static_cast<std::size_t>(test::pipeMaxSize()) - 4096;
    const std::string lent = test::randomBytes(size, 9);
    dir.write("input.txt", lent);
    const auto [got, trace] =
        test::runTraced({.cwd = dir.path(), .out = Stream::pipeReadLater()}, {"-e", "trace=write,vmsplice"});
    test::expect(got, {.out = lent});
    std::size_t moved = 0;
    for (const auto& call : trace.of("vmsplice", "1,")) {
        moved += call.result.starts_with('-') ? 0 : std::stoul(call.result);
    }
    EXPECT_EQ(moved, lent.size()) << trace.text;
    EXPECT_TRUE(trace.of("write", "1,").empty()) << trace.text;
}

// The least that is lent, and (0) as much as the largest pipe a user may make
// holds, less a page, as the bytes need not start on one.
INSTANTIATE_TEST_SUITE_P(OutputStrace, LentPages, testing::Values(platform::lendAtLeast, 0), [](const auto& info) {
    return info.param != 0 ? std::to_string(info.param) + "Bytes" : std::string("AlmostPipeFull");
});

}  // namespace
