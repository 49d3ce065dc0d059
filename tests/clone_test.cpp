// Where input.txt is a regular file and standard output a regular file on a
// file system that shares extents between files (XFS, btrfs), the file system
// clones the input whole into the output, at its offset, in one request: the
// exact bytes, the offset moved past them, none of them in the program's
// memory, and a copy that no writer of input.txt tears. Where it refuses, the
// program does what it does on any other file, and the output shows nothing
// of the attempt. Each case makes a small file system of its own on a loop
// device, and skips, naming the refusal, where the machine can't mount one.

#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/fd.hpp"
#include "support/loopFs.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using test::FsType;
using test::LoopFs;

constexpr std::chrono::seconds deadline(60);

// Standard output: `path`, from the root of the file system (a path that
// leaves it names a file of the temporary directory's file system), opened
// with `flags` once `before` was written to it, at `offset` (none: where the
// open leaves it), with the inode `attributes` (FS_IOC_SETFLAGS) added then;
// read back from `shownFrom` on.
struct Output {
    std::string path = "out";
    int flags = O_WRONLY | O_CREAT;
    std::string before{};
    std::optional<off_t> offset{};
    unsigned attributes = 0;
    bool largeFile = true;  // false: opened without O_LARGEFILE, as a 32-bit program may
    off_t shownFrom = 0;
};

// The bytes of `path` from `from` to its end.
std::string readFrom(const std::filesystem::path& path, off_t from) {
    const test::Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    EXPECT_EQ(::lseek(fd.get(), from, SEEK_SET), from) << "seek in " << path;
    std::string got;
    std::array<char, 1 << 16> chunk{};
    for (ssize_t n = 0; (n = ::read(fd.get(), chunk.data(), chunk.size())) > 0;) {
        got.append(chunk.data(), static_cast<std::size_t>(n));
    }
    return got;
}

// What a case's file system holds: input.txt, and the output opened as it
// says. `shared` is the child's standard output, the same open file, so that
// what the test writes to it goes where the child's next write would.
struct Arranged {
    test::TempDir dir;
    std::optional<LoopFs> fs;
    test::Fd shared;
    off_t shownFrom = 0;

    // The stream the child gets: `shared`, and the file, `path` from the file
    // system's root, read back from shownFrom once the child is gone.
    [[nodiscard]] test::Stream out(const std::string& path) const {
        return {[this, path](const std::filesystem::path& cwd) {
            const auto at = cwd / path;
            test::Ends e{.child = test::Fd{::fcntl(shared.get(), F_DUPFD_CLOEXEC, 0)},
                         .mine = test::Fd{::open(at.c_str(), O_RDONLY | O_CLOEXEC)},
                         .later = true};
            EXPECT_GE(e.child.get(), 0) << "dup of standard output";
            EXPECT_EQ(::lseek(e.mine.get(), shownFrom, SEEK_SET), shownFrom) << "open " << at << " to read it back";
            return e;
        }};
    }

    // Writes a tail through `shared`, once the child is gone: the output then
    // shows `want` with the tail in it where the child left the offset, `at`
    // from shownFrom (none: at the end of `want`).
    void expectTail(const std::string& path, const std::string& want, std::optional<std::size_t> at = {}) const {
        const std::string tail = "and then this\n";
        ASSERT_EQ(::write(shared.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
        std::string withTail = want;
        const std::size_t where = at.value_or(want.size());
        withTail.replace(where, std::min(tail.size(), want.size() - where), tail);
        EXPECT_TRUE(readFrom(fs->path() / path, shownFrom) == withTail) << "the offset was not left at " << where;
    }
};

// Mounts `type`, made with `mkfs`; writes `input` as input.txt there, unless
// `arrangeInput` makes it; opens `o`. Returns the refusal where the machine
// can't mount it.
std::string arrange(Arranged& a, FsType type, const std::vector<std::string>& mkfs, const std::string& input,
                    const Output& o, const std::function<void(const std::filesystem::path&)>& arrangeInput = {}) {
    a.fs.emplace(a.dir, type, mkfs);
    if (!a.fs->refused().empty()) {
        return a.fs->refused();
    }
    const auto root = a.fs->path();
    if (arrangeInput) {
        arrangeInput(root / "input.txt");
    } else {
        a.dir.write("mnt/input.txt", input);
    }
    const auto path = root / o.path;
    if (!o.before.empty()) {
        a.dir.write((std::filesystem::path("mnt") / o.path).lexically_normal().string(), o.before);
    }
    if (o.largeFile) {
        a.shared = test::Fd{::open(path.c_str(), o.flags | O_CLOEXEC, 0600)};
    } else {
        // The system call itself: the C library adds O_LARGEFILE. Where the
        // descriptor takes a byte at the offset all the same, the kernel gave
        // it O_LARGEFILE.
        a.shared = test::Fd{static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), o.flags | O_CLOEXEC, 0600))};
        if (a.shared.get() >= 0 && ::pwrite(a.shared.get(), "x", 1, o.offset.value_or(0)) == 1) {
            return "a descriptor opened without O_LARGEFILE took a byte past 2 GiB: the kernel opens every file "
                   "of a 64-bit process, such as the emulator of a 32-bit one, with O_LARGEFILE";
        }
    }
    EXPECT_GE(a.shared.get(), 0) << "open " << path << ": " << std::strerror(errno);
    if (o.offset) {
        EXPECT_EQ(::lseek(a.shared.get(), *o.offset, SEEK_SET), *o.offset);
    }
    if (o.attributes != 0) {
        test::addAttributes(a.shared.get(), o.attributes);
    }
    a.shownFrom = o.shownFrom;
    return "";
}

std::string named(FsType type, const std::string& name) {
    return std::string(type == FsType::xfs ? "Xfs" : "Btrfs") + name;
}

const std::string small = test::randomBytes(10000, 21);  // not a whole number of blocks
const std::string block = test::randomBytes(4096, 22);
const std::string twoBlocks = test::randomBytes(8192, 23);
const std::string large = test::randomBytes(std::size_t{8} << 20, 24);
const std::string prefix = test::randomBytes(100, 25);

// The clone taken: standard output holds what it held, up to its offset
// (zeros where that lay past its end), then the input; a write that follows
// through the same open file lands after the input; and the program neither
// read the input nor wrote to standard output, as its trace shows.
struct Taken {
    std::string name;
    FsType type = FsType::xfs;
    std::string input;
    Output output{};
};

class ClonesTaken
    : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<Taken>>> {};

TEST_P(ClonesTaken, HoldTheInputAndMoveTheOffset) {
    const auto& c = GetParam();
    Arranged a;
    if (const auto why = arrange(a, c.type, {}, c.input, c.output); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string want = readFrom(a.fs->path() / c.output.path, a.shownFrom);
    want.resize(static_cast<std::size_t>(::lseek(a.shared.get(), 0, SEEK_CUR) - a.shownFrom), '\0');
    want += c.input;

    const auto [got, trace] = test::runTraced({.cwd = a.fs->path(), .out = a.out(c.output.path), .deadline = deadline},
                                              {"-e", "trace=" + test::straceNames("openat") + ",read,write"});
    test::expect(got, {.out = want});
    a.expectTail(c.output.path, want);

    const auto& calls = trace.calls;
    const auto opened = std::find_if(calls.begin(), calls.end(), [](const test::Call& call) {
        return call.is("openat", "AT_FDCWD, \"input.txt\",");
    });
    ASSERT_NE(opened, calls.end()) << trace.text;
    const std::string fd = opened->result + ",";
    EXPECT_TRUE(std::none_of(opened, calls.end(), [&](const test::Call& call) { return call.is("read", fd); }))
        << "the input was read:\n"
        << trace.text;
    EXPECT_EQ(trace.of("write", "1,").size(), 0U) << "standard output was written:\n" << trace.text;
}

std::vector<Taken> taken() {
    std::vector<Taken> rows;
    for (const auto type : {FsType::xfs, FsType::btrfs}) {
        for (auto row : std::vector<Taken>{
                 {.name = "IntoANewFile", .input = large},
                 {.name = "OfALengthNotWholeBlocks", .input = small},
                 {.name = "OfNothing", .input = ""},
                 {.name = "AfterABlockOfItsOwn", .input = small, .output = {.before = block, .offset = 4096}},
                 {.name = "PastItsEnd", .input = small, .output = {.offset = 8192}},
                 // An offset of more than 32 bits, which 32-bit targets pass in halves.
                 {.name = "FarPastItsEnd",
                 .input = small,
                 .output = {.offset = (off_t{5} << 30) + 8192, .shownFrom = off_t{5} << 30}},
                 // input.txt itself, at its end, which is a block's: it doubles.
                 {.name = "IntoInputItselfAtItsEnd",
                 .input = twoBlocks,
                 .output = {.path = "input.txt", .offset = 8192}},
             }) {
            row.type = type;
            row.name = named(type, row.name);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, ClonesTaken, testing::ValuesIn(taken()), testing::PrintToStringParamName());

// A clone that is refused, or never asked for, leaves the program doing what
// it does on any other file: the output holds what it does then, its offset
// is where the writes left it, and the program ends as it does then.
enum class InputKind { file, directory, procFile };

struct Refused {
    std::string name;
    std::optional<FsType> only{};  // the one file system it is about; none: both
    std::string input = small;
    InputKind inputKind = InputKind::file;
    Output output{};
    std::vector<std::string> mkfs{};
    test::Options options{};
    test::Expected want{.out = small};         // .out: the output file's bytes after the run
    std::optional<std::size_t> offsetAfter{};  // none: the end of the output
    bool takesATail = true;                    // false: the output refuses a write after the run too
    FsType type = FsType::xfs;
};

class CloneRefused : public test::NeedsMount<testing::TestWithParam<Refused>> {};

TEST_P(CloneRefused, LeavesTodaysOutcome) {
    const auto& c = GetParam();
    Arranged a;
    std::function<void(const std::filesystem::path&)> makeInput;
    if (c.inputKind == InputKind::directory) {
        makeInput = [](const std::filesystem::path& at) { std::filesystem::create_directory(at); };
    } else if (c.inputKind == InputKind::procFile) {
        makeInput = [](const std::filesystem::path& at) { std::filesystem::create_symlink("/proc/self/environ", at); };
    }
    if (const auto why = arrange(a, c.type, c.mkfs, c.input, c.output, makeInput); !why.empty()) {
        GTEST_SKIP() << why;
    }
    auto o = c.options;
    o.cwd = a.fs->path();
    o.out = a.out(c.output.path);
    o.deadline = deadline;
    test::expect(test::run(o), c.want);
    if (c.takesATail) {
        a.expectTail(c.output.path, c.want.out, c.offsetAfter);
    }
}

const std::string badDescriptor = test::failureText("write /dev/stdout", EBADF);
constexpr rlim_t fileSizeLimit = 4096;

std::vector<Refused> refused() {
    const std::string filled = test::randomBytes(12288, 26);
    std::vector<Refused> each{
        {.name = "Appending",
         .output = {.flags = O_WRONLY | O_APPEND, .before = prefix},
         .want = {.out = prefix + small}},
        {.name = "AtAnOffsetNotABlocks", .output = {.before = prefix, .offset = 100}, .want = {.out = prefix + small}},
        // Overwritten in place, as a write does, though a clone could take it.
        {.name = "WithBytesPastTheOffset",
         .input = block,
         .output = {.before = filled, .offset = 4096},
         .want = {.out = filled.substr(0, 4096) + block + filled.substr(8192)},
         .offsetAfter = 8192},
        {.name = "IntoAnotherFileSystem", .output = {.path = "../elsewhere"}},
        {.name = "OpenOnlyForReading",
         .output = {.flags = O_RDONLY | O_CREAT},
         .want = test::failsWith(badDescriptor),
         .takesATail = false},
        // Made immutable once open: the clone is refused, the writes go in.
        {.name = "IntoAnImmutableFile", .output = {.attributes = FS_IMMUTABLE_FL}},
        // The clone would pass the limit: the write stops at it.
        {.name = "PastTheFileSizeLimit",
         .options = {.fileSize = fileSizeLimit},
         .want = {.out = small.substr(0, fileSizeLimit), .end = test::killedBy(SIGXFSZ)}},
        // The offset is past the limit already: the clone raises the signal,
        // as the write would.
        {.name = "AtAnOffsetPastTheFileSizeLimit",
         .output = {.before = filled, .offset = 12288},
         .options = {.fileSize = fileSizeLimit},
         .want = {.out = filled, .end = test::killedBy(SIGXFSZ)}},
        {.name = "AtAnOffsetPastTheFileSizeLimitIgnored",
         .output = {.before = filled, .offset = 12288},
         .options = {.sigxfsz = test::Disposition::ignored, .fileSize = fileSizeLimit},
         .want = test::failsWith(test::failureText("write /dev/stdout", EFBIG), filled)},
        {.name = "OfADirectory",
         .inputKind = InputKind::directory,
         .want = test::failsWith(test::failureText("read input.txt", EISDIR))},
        // A regular file of another file system, which reports no size.
        {.name = "OfAProcFile", .inputKind = InputKind::procFile, .want = {.out = std::string("TZ=UTC\0", 7)}},
        // Standard output is input.txt itself, as `1<>input.txt` gives it: the
        // bytes are written over themselves.
        {.name = "IntoInputItselfAtItsStart", .output = {.path = "input.txt", .flags = O_RDWR}},
        // As `>> input.txt` gives it: it doubles.
        {.name = "IntoInputItselfAppending",
         .output = {.path = "input.txt", .flags = O_WRONLY | O_APPEND},
         .want = {.out = small + small}},
        // At its end, which is no block's: it doubles.
        {.name = "IntoInputItselfAtItsEnd",
         .output = {.path = "input.txt", .offset = static_cast<off_t>(small.size())},
         .want = {.out = small + small}},
        {.name = "WithoutReflink", .only = FsType::xfs, .mkfs = {"-m", "reflink=0"}},
        // A file whose writes go in place, where a clone's can't.
        {.name = "IntoAFileWithoutCopyOnWrite", .only = FsType::btrfs, .output = {.attributes = FS_NOCOW_FL}},
    };
    if constexpr (sizeof(void*) < sizeof(std::uint64_t)) {
        // Past 2 GiB through a descriptor that may not pass it, which only a
        // 32-bit program opens.
        each.push_back({.name = "PastWhatItsDescriptorMayReach",
                        .output = {.offset = off_t{3} << 30, .largeFile = false},
                        .want = test::failsWith(test::failureText("write /dev/stdout", EFBIG)),
                        .takesATail = false});
    }
    std::vector<Refused> rows;
    for (const auto type : {FsType::xfs, FsType::btrfs}) {
        for (auto row : each) {
            if (!row.only || *row.only == type) {
                row.type = type;
                row.name = named(type, row.name);
                rows.push_back(std::move(row));
            }
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CloneMount, CloneRefused, testing::ValuesIn(refused()), testing::PrintToStringParamName());

// A file system with no room left but what a file of half the input's
// extents gave back: the clone stops partway, having grown the output, a
// block before. btrfs with mixed block groups, whose data and metadata share
// their room, which fills fast.
class CloneOutOfSpace
    : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<FsType>>> {
protected:
    // Makes the file system, input.txt and the output, and fills it; the
    // refusal where the machine can't mount it.
    std::string fill() {
        constexpr unsigned doublings = 10;
        const auto manyExtents = [](const std::filesystem::path& at) { test::writeManyExtents(at, block, doublings); };
        const auto type = GetParam();
        const std::vector<std::string> mkfs =
            type == FsType::btrfs ? std::vector<std::string>{"--mixed"} : std::vector<std::string>{};
        if (auto why = arrange(a, type, mkfs, "", {.before = block, .offset = 4096}, manyExtents); !why.empty()) {
            return why;
        }
        const auto input = a.fs->path() / "input.txt";
        const auto spare = a.fs->path() / "spare";
        test::cloneFile(input, spare, block.size() << (doublings - 1));
        a.fs->fillAllBut(spare, input);
        bytes = a.dir.read("mnt/input.txt");
        return "";
    }

    Arranged a;
    std::string bytes;  // input.txt's
};

// The output is cut back to the block, and the writes that follow fail as on
// any full file system: the output holds what they took, no more, as the
// trace counts them.
TEST_P(CloneOutOfSpace, LeavesWhatTheWritesTook) {
    if (const auto why = fill(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] = test::runTraced({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                                              {"-e", "trace=write,?ftruncate,?ftruncate64"});
    std::size_t took = 0;
    for (const auto& call : trace.of("write", "1,")) {
        took += call.result.starts_with('-') ? 0 : std::stoul(call.result);
    }
    test::expect(got, test::failsWith(test::failureText("write /dev/stdout", ENOSPC), block + bytes.substr(0, took)));
    const auto cut = std::count_if(trace.calls.begin(), trace.calls.end(), [](const test::Call& call) {
        return (call.name == "ftruncate" || call.name == "ftruncate64") && call.args == "1, 4096" && call.result == "0";
    });
    EXPECT_EQ(cut, 1) << "the clone did not stop partway, or the output was not cut back:\n" << trace.text;
}

// Where cutting the output back fails too, that is a write failure, and the
// input is not read: the output holds the block, then the part the clone
// left of the input.
TEST_P(CloneOutOfSpace, IsAWriteFailureWhereTheCutBackFails) {
    if (const auto why = fill(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] =
        test::runTraced({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                        {"-P", (a.fs->path() / "out").string(), "-e", "trace=?ftruncate,?ftruncate64"},
                        {"?ftruncate,?ftruncate64:error=EIO"});
    ASSERT_TRUE(got.out.starts_with(block)) << trace.text;
    const std::string_view left = std::string_view(got.out).substr(block.size());
    EXPECT_GT(left.size(), 0U) << "the clone did not stop partway:\n" << trace.text;
    EXPECT_LT(left.size(), bytes.size()) << "the clone did not stop partway:\n" << trace.text;
    EXPECT_TRUE(std::string_view(bytes).starts_with(left)) << "what the clone left is not the input's start";
    // The bytes, checked above; the status and the line.
    test::expect(got, test::failsWith(test::failureText("write /dev/stdout", EIO), got.out));
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneOutOfSpace, testing::Values(FsType::xfs, FsType::btrfs),
                         [](const auto& info) { return named(info.param, ""); });

// The clone taken, and moving the offset past it fails: a write failure, the
// output holding the input.
class CloneUnmovedOffset
    : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<FsType>>> {};

TEST_P(CloneUnmovedOffset, IsAWriteFailure) {
    Arranged a;
    if (const auto why = arrange(a, GetParam(), {}, small, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    // The first lseek of standard output asks for the offset, the second moves it.
    const auto [got, trace] = test::runTraced({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                                              {"-P", (a.fs->path() / "out").string(), "-e", "trace=?lseek,?_llseek"},
                                              {"?lseek,?_llseek:error=EIO:when=2"});
    test::expect(got, test::failsWith(test::failureText("write /dev/stdout", EIO), small));
    EXPECT_EQ(std::count_if(trace.calls.begin(), trace.calls.end(), [](const test::Call& c) { return c.injected(); }),
              1)
        << trace.text;
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneUnmovedOffset, testing::Values(FsType::xfs, FsType::btrfs),
                         [](const auto& info) { return named(info.param, ""); });

// Rewrites `path` whole, with one write of each of `contents` in turn, for
// as long as it lives.
class Rewriter {
public:
    Rewriter(const std::filesystem::path& path, std::vector<const std::string*> contents)
        : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), contents_(std::move(contents)), thread_([this] {
              for (std::size_t i = 0; !stop_; ++i) {
                  const std::string& bytes = *contents_.at(i % contents_.size());
                  if (::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
                      ADD_FAILURE() << "rewriting: " << std::strerror(errno);
                      return;
                  }
                  ++rewrites_;
              }
          }) {}
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;
    Rewriter(Rewriter&&) = delete;
    Rewriter& operator=(Rewriter&&) = delete;
    ~Rewriter() {
        stop_ = true;
        thread_.join();
    }

    [[nodiscard]] unsigned rewrites() const { return rewrites_; }

private:
    test::Fd fd_;
    std::vector<const std::string*> contents_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rewrites_{0};
    std::thread thread_;  // last: it starts once the rest is ready
};

// Another process rewrites input.txt whole, again and again, with one write
// of all 'a' or all 'b', while the program copies it: each copy is one or
// the other, never a mix. The read into memory, in pieces, would mix them.
class CloneUnderAWriter : public test::NeedsMount<testing::TestWithParam<FsType>> {};

TEST_P(CloneUnderAWriter, IsNeverTorn) {
    constexpr std::size_t size = std::size_t{4} << 20;
    const std::string as(size, 'a');
    const std::string bs(size, 'b');
    Arranged a;
    if (const auto why = arrange(a, GetParam(), {}, as, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Rewriter rewriter(a.fs->path() / "input.txt", {&as, &bs});
    constexpr unsigned copies = 40;
    unsigned torn = 0;
    for (unsigned run = 0; run < copies; ++run) {
        a.shared = test::Fd{::open((a.fs->path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        const auto got = test::run({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline});
        EXPECT_EQ(got.end, test::exits(0)) << got.describe();
        torn += got.out != as && got.out != bs ? 1 : 0;
    }
    const unsigned during = rewriter.rewrites();
    EXPECT_EQ(torn, 0U) << "of " << copies << " copies, while input.txt was rewritten " << during << " times";
    EXPECT_GT(during, copies) << "the writer hardly ran: the case shows nothing";
}

INSTANTIATE_TEST_SUITE_P(CloneMount, CloneUnderAWriter, testing::Values(FsType::xfs, FsType::btrfs),
                         [](const auto& info) { return named(info.param, ""); });

}  // namespace
