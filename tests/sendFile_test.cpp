// Where input.txt is on a file system that takes a snapshot of it (XFS,
// btrfs), and standard output is no regular file, the snapshot goes out as
// the input: given to a pipe, sent to a socket, a terminal or a device by the
// kernel, none of it read into the program's memory; a datagram socket gets
// it in one write. No writer of input.txt tears it. Where the kernel refuses
// the call, the rest is read in pieces and written. Each case makes a small
// file system of its own on a loop device, and skips, naming the refusal,
// where the machine can't mount one.

#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/fd.hpp"
#include "support/loopFs.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/rewriter.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using test::FsType;
using test::Stream;

constexpr std::chrono::seconds deadline(60);
constexpr auto nonBlocking = Stream::Mode::nonBlocking;
const auto eachFs = testing::Values(FsType::xfs, FsType::btrfs);

const std::string input = test::randomBytes((std::size_t{1} << 20) + 7, 31);
const std::string small = test::randomBytes(1000, 32);

// input.txt written on a small file system of `type`, made in `dir`; the
// refusal where the machine can't mount one.
std::string inputOn(const test::TempDir& dir, std::optional<test::LoopFs>& fs, FsType type, const std::string& bytes) {
    fs.emplace(dir, type);
    if (!fs->refused().empty()) {
        return fs->refused();
    }
    dir.write(fs->path().filename() / "input.txt", bytes);
    return "";
}

// The bytes moved by the calls of one of `names` in `trace`.
std::size_t movedBy(const test::Trace& trace, const std::vector<std::string>& names) {
    std::size_t moved = 0;
    for (const auto& call : trace.calls) {
        if (std::find(names.begin(), names.end(), call.name) != names.end() && !call.result.starts_with('-')) {
            moved += std::stoul(call.result);
        }
    }
    return moved;
}

// Each kind of output, and the calls that move the bytes there: every byte
// arrives, every one moved by those calls, and nothing of the input is read.
// /dev/null's bytes can't be read back; the trace counts them.
struct Sent {
    const char* name;
    Stream out;
    std::vector<std::string> calls;  // strace's names for them, on any target
    const std::string* bytes = &input;
};

class SnapshotsSent : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<std::tuple<FsType, Sent>>>> {};

TEST_P(SnapshotsSent, WithoutReadingTheInput) {
    const auto& [type, c] = GetParam();
    const test::TempDir dir;
    std::optional<test::LoopFs> fs;
    if (const auto why = inputOn(dir, fs, type, *c.bytes); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] = test::runTraced(
        {.cwd = fs->path(), .out = c.out, .deadline = deadline},
        {"-e", "trace=" + test::straceNames("openat") + ",read,write,vmsplice,splice,?sendfile,?sendfile64"});
    test::expect(got, {.out = got.outSeen ? *c.bytes : ""});
    EXPECT_EQ(movedBy(trace, c.calls), c.bytes->size()) << trace.text;
    const auto opened = std::find_if(trace.calls.begin(), trace.calls.end(), [](const test::Call& call) {
        return call.is("openat", "AT_FDCWD, \"input.txt\",");
    });
    ASSERT_NE(opened, trace.calls.end()) << trace.text;
    EXPECT_TRUE(std::none_of(opened, trace.calls.end(), [](const test::Call& call) { return call.is("read"); }))
        << "the input was read:\n"
        << trace.text;
    EXPECT_TRUE(trace.of("vmsplice").empty()) << trace.text;
}

const std::vector<std::string> sendCalls{"sendfile", "sendfile64"};

INSTANTIATE_TEST_SUITE_P(
    SnapshotStraceMount, SnapshotsSent,
    testing::Combine(
        eachFs,
        testing::Values(
            Sent{.name = "IntoAPipe", .out = Stream::pipe(), .calls = {"splice"}},
            Sent{.name = "IntoANonBlockingPipe", .out = Stream::pipe(nonBlocking), .calls = {"splice"}},
            Sent{.name = "IntoASocket", .out = Stream::socket(), .calls = sendCalls},
            Sent{.name = "IntoANonBlockingSocket", .out = Stream::socket(nonBlocking), .calls = sendCalls},
            Sent{.name = "IntoATerminal", .out = Stream::terminal(), .calls = sendCalls},
            Sent{.name = "IntoDevNull", .out = Stream::opened("/dev/null", O_WRONLY), .calls = sendCalls},
            Sent{.name = "AsADatagram", .out = Stream::messages(SOCK_DGRAM), .calls = {"write"}, .bytes = &small})),
    test::onEach);

// A call refused or interrupted: the rest goes on as the program's other
// answers say, and what arrives is still the input, or the failure is told.
struct Fault {
    const char* name;
    Stream out;
    std::string inject;  // strace's -e inject=
    test::Expected want{.out = input};
};

class SnapshotFaults : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<std::tuple<FsType, Fault>>>> {};

TEST_P(SnapshotFaults, LeaveTheInputWholeOrAreTold) {
    const auto& [type, c] = GetParam();
    const test::TempDir dir;
    std::optional<test::LoopFs> fs;
    if (const auto why = inputOn(dir, fs, type, input); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] = test::runTraced({.cwd = fs->path(), .out = c.out, .deadline = deadline},
                                              {"-e", "trace=splice,?sendfile,?sendfile64"}, {c.inject});
    test::expect(got, c.want);
    EXPECT_TRUE(std::any_of(trace.calls.begin(), trace.calls.end(), [](const test::Call& call) {
        return call.injected();
    })) << trace.text;
}

INSTANTIATE_TEST_SUITE_P(
    SnapshotStraceMount, SnapshotFaults,
    testing::Combine(
        eachFs,
        testing::Values(
            // The kernel takes no splice into this pipe, or no sendfile to this
            // socket: read in pieces and written.
            Fault{.name = "SpliceRefused", .out = Stream::pipe(), .inject = "splice:error=EINVAL"},
            Fault{.name = "SendfileRefused", .out = Stream::socket(), .inject = "?sendfile,?sendfile64:error=EINVAL"},
            Fault{.name = "SpliceRefusedPartway", .out = Stream::pipe(), .inject = "splice:error=EINVAL:when=3+"},
            Fault{.name = "SpliceInterrupted", .out = Stream::pipe(), .inject = "splice:error=EINTR:when=2"},
            // A source of interruptions that never stops: told, as a write that
            // is interrupted for ever is.
            Fault{.name = "SpliceAlwaysInterrupted",
                  .out = Stream::pipe(),
                  .inject = "splice:error=EINTR",
                  .want = test::failsWith(test::failureText("write /dev/stdout", EINTR))},
            // Nothing moved where something was asked: the pieces find the
            // input there, whole.
            Fault{.name = "SpliceMovesNothing", .out = Stream::pipe(), .inject = "splice:retval=0:when=2"})),
    test::onEach);

// A block of the input that the disk no longer gives back (its bytes changed
// under btrfs's checksum of them): the snapshot is taken, since the clone
// reads no data, and the failure comes as its bytes go out. It is a failure
// to read input.txt, and what went out before it stays out.
struct Unreadable {
    const char* name;
    Stream out;
};

class SnapshotsUnreadable : public test::NeedsMount<testing::TestWithParam<Unreadable>> {};

TEST_P(SnapshotsUnreadable, AreAReadFailure) {
    constexpr std::size_t block = 4096;  // btrfs's sector, which each checksum covers
    const std::string bytes = test::randomBytes(3 * block, 33);
    const test::TempDir dir;
    std::optional<test::LoopFs> fs;
    if (const auto why = inputOn(dir, fs, FsType::btrfs, bytes); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ::sync();
    // The second block, found where it lies in the image, and one byte of it changed there.
    const test::Fd image{::open((dir.path() / "fs.img").c_str(), O_RDWR | O_CLOEXEC)};
    ASSERT_GE(image.get(), 0);
    const std::string_view second = std::string_view(bytes).substr(block, block);
    std::string chunk(block, '\0');
    off_t at = 0;
    while (::pread(image.get(), chunk.data(), block, at) == static_cast<ssize_t>(block) && chunk != second) {
        at += static_cast<off_t>(block);
    }
    ASSERT_EQ(chunk, second) << "the input's second block is nowhere in the image";
    const char changed = static_cast<char>(~second.front());
    ASSERT_EQ(::pwrite(image.get(), &changed, 1, at), 1);

    const auto got = test::run({.cwd = fs->path(), .out = GetParam().out, .deadline = deadline});
    EXPECT_TRUE(std::string_view(bytes).substr(0, block).starts_with(got.out))
        << got.out.size() << " bytes out, not the first block or less of it";
    // The bytes, checked above; the status and the line.
    test::expect(got, test::failsWith(test::failureText("read input.txt", EIO), got.out));
}

INSTANTIATE_TEST_SUITE_P(SnapshotMount, SnapshotsUnreadable,
                         testing::Values(Unreadable{"IntoAPipe", Stream::pipe()},
                                         Unreadable{"IntoASocket", Stream::socket()},
                                         Unreadable{"IntoDevNull", Stream::opened("/dev/null", O_WRONLY)}),
                         testing::PrintToStringParamName());

// Another process rewrites input.txt whole, again and again, with one write
// of all 'a' or all 'b', while the program puts it out: each output is one or
// the other, never a mix.
struct Rewritten {
    const char* name;
    Stream out;
};

class SnapshotsUnderAWriter : public test::NeedsMount<testing::TestWithParam<std::tuple<FsType, Rewritten>>> {};

TEST_P(SnapshotsUnderAWriter, AreNeverTorn) {
    const auto& [type, c] = GetParam();
    constexpr std::size_t size = std::size_t{4} << 20;
    const std::string as(size, 'a');
    const std::string bs(size, 'b');
    const test::TempDir dir;
    std::optional<test::LoopFs> fs;
    if (const auto why = inputOn(dir, fs, type, as); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const test::Rewriter rewriter(fs->path() / "input.txt", {&as, &bs});
    constexpr unsigned copies = 30;
    unsigned torn = 0;
    for (unsigned run = 0; run < copies; ++run) {
        const auto got = test::run({.cwd = fs->path(), .out = c.out, .deadline = deadline});
        EXPECT_EQ(got.end, test::exits(0)) << got.describe();
        torn += got.out != as && got.out != bs ? 1 : 0;
    }
    const unsigned during = rewriter.rewrites();
    EXPECT_EQ(torn, 0U) << "of " << copies << " copies, while input.txt was rewritten " << during << " times";
    EXPECT_GT(during, copies) << "the writer hardly ran: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(SnapshotMount, SnapshotsUnderAWriter,
                         testing::Combine(eachFs, testing::Values(Rewritten{"IntoAPipe", Stream::pipe()},
                                                                  Rewritten{"IntoASocket", Stream::socket()},
                                                                  Rewritten{"IntoATerminal", Stream::terminal()})),
                         test::onEach);

}  // namespace
