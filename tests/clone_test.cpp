// Where input.txt is a regular file and standard output a regular file of the
// same file system, one that shares extents between files (XFS, btrfs), the
// program takes the input whole, in one request, into a file only it holds,
// then takes the output's range at its offset as a write would, in one move of
// the offset, and fills that range from the private file: the exact bytes,
// none of them in the program's memory, a copy that no writer of input.txt
// tears, and nothing that another writer of the same output wrote lost or
// written over. Where it can't (another file system, ext4, tmpfs, any other
// output), the program does what it does on any other file, and nothing of
// the attempt is left. Each case makes a small file system of its own, on a
// loop device but for tmpfs, and skips, naming the refusal, where the machine
// can't mount one.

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
#include <array>
#include <atomic>
#include <cctype>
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
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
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
        withTail.resize(std::max(withTail.size(), where), '\0');
        withTail.replace(where, std::min(tail.size(), withTail.size() - where), tail);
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
    std::string fs = test::nameOf(type);
    fs.front() = static_cast<char>(std::toupper(static_cast<unsigned char>(fs.front())));
    return fs + name;
}

const std::string small = test::randomBytes(10000, 21);  // not a whole number of blocks
const std::string block = test::randomBytes(4096, 22);
const std::string twoBlocks = test::randomBytes(8192, 23);
const std::string large = test::randomBytes(std::size_t{8} << 20, 24);
const std::string prefix = test::randomBytes(100, 25);

// The clone taken: standard output holds what it held, up to its offset
// (zeros where that lay past its end), then the input; a write that follows
// through the same open file lands after the input; and no byte passed
// through the program's memory: it read neither the input nor its own copy,
// and wrote nothing to standard output, as its trace shows.
struct Taken {
    std::string name;
    FsType type = FsType::xfs;
    std::string input;
    Output output{};
};

class ClonesTaken : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<Taken>>> {};

TEST_P(ClonesTaken, HoldTheInputAndMoveTheOffset) {
    const auto& c = GetParam();
    Arranged a;
    if (const auto why = arrange(a, c.type, {}, c.input, c.output); !why.empty()) {
        GTEST_SKIP() << why;
    }
    std::string want = readFrom(a.fs->path() / c.output.path, a.shownFrom);
    want.resize(static_cast<std::size_t>(::lseek(a.shared.get(), 0, SEEK_CUR) - a.shownFrom), '\0');
    want += c.input;

    const auto [got, trace] =
        test::runTraced({.cwd = a.fs->path(), .out = a.out(c.output.path), .deadline = deadline},
                        {"-e", "trace=" + test::straceNames("openat") + ",read,pread64,preadv,write,pwrite64,pwritev"});
    test::expect(got, {.out = want});
    a.expectTail(c.output.path, want);

    const auto& calls = trace.calls;
    const auto opened = std::find_if(calls.begin(), calls.end(), [](const test::Call& call) {
        return call.is("openat", "AT_FDCWD, \"input.txt\",");
    });
    ASSERT_NE(opened, calls.end()) << trace.text;
    const std::string fd = opened->result + ",";
    EXPECT_TRUE(std::none_of(
        opened, calls.end(),
        [&](const test::Call& call) { return call.is("read", fd) || call.is("pread64") || call.is("preadv"); }))
        << "the input was read:\n"
        << trace.text;
    for (const auto* name : {"write", "pwrite64", "pwritev"}) {
        EXPECT_EQ(trace.of(name, "1,").size(), 0U) << "standard output was written:\n" << trace.text;
    }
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

// Every other case gives what a write of the input gives: where the clone is
// refused, or never asked for, and where it is taken into a range that a
// write would fill in place. The output holds what it does then, its offset
// is where the write would leave it, and the program ends as it does then.
enum class InputKind { file, directory, procFile, fifo };

// What makes input.txt of that kind; none for a file, which arrange writes.
std::function<void(const std::filesystem::path&)> maker(InputKind kind) {
    switch (kind) {
        case InputKind::directory:
            return [](const std::filesystem::path& at) { std::filesystem::create_directory(at); };
        case InputKind::procFile:
            return [](const std::filesystem::path& at) { std::filesystem::create_symlink("/proc/self/environ", at); };
        case InputKind::fifo:
            return [](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
        default:
            return {};
    }
}

struct LikeAWrite {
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

class CloneLikeAWrite : public test::NeedsMount<testing::TestWithParam<LikeAWrite>> {};

TEST_P(CloneLikeAWrite, LeavesWhatAWriteLeaves) {
    const auto& c = GetParam();
    Arranged a;
    if (const auto why = arrange(a, c.type, c.mkfs, c.input, c.output, maker(c.inputKind)); !why.empty()) {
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

std::vector<LikeAWrite> likeAWrite() {
    const std::string filled = test::randomBytes(12288, 26);
    std::vector<LikeAWrite> each{
        {.name = "Appending",
         .output = {.flags = O_WRONLY | O_APPEND, .before = prefix},
         .want = {.out = prefix + small}},
        {.name = "AtAnOffsetNotABlocks", .output = {.before = prefix, .offset = 100}, .want = {.out = prefix + small}},
        // Nothing to write: the output, and its offset past its end, stay as they were.
        {.name = "OfNothingPastItsEnd",
         .input = "",
         .output = {.before = block, .offset = 8192},
         .want = {.out = block},
         .offsetAfter = 8192},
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
        // Made immutable once open: the kernel copies nothing into it, but
        // writes go in.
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
    std::vector<LikeAWrite> rows;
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

INSTANTIATE_TEST_SUITE_P(CloneMount, CloneLikeAWrite, testing::ValuesIn(likeAWrite()),
                         testing::PrintToStringParamName());

// A file system with no room left but what a file of half the input's
// extents gave back: the snapshot, or the copy into the output, stops partway.
// btrfs with mixed block groups, whose data and metadata share their room,
// which fills fast.
class CloneOutOfSpace : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<FsType>>> {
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

// The writes fail as on any full file system, and nothing is cut back: the
// output holds the block, then what the calls that wrote it took, no more, as
// the trace counts them.
TEST_P(CloneOutOfSpace, LeavesWhatTheWritesTook) {
    if (const auto why = fill(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] = test::runTraced({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                                              {"-e", "trace=write,pwritev,copy_file_range,?ftruncate,?ftruncate64"});
    std::size_t took = 0;
    for (const auto& call : trace.calls) {
        const bool intoTheOutput = call.is("write", "1,") || call.is("pwritev", "1,") ||
                                   (call.is("copy_file_range") && call.args.find("], 1, [") != std::string::npos);
        took += intoTheOutput && !call.result.starts_with('-') ? std::stoul(call.result) : 0;
    }
    test::expect(got, test::failsWith(test::failureText("write /dev/stdout", ENOSPC), block + bytes.substr(0, took)));
    EXPECT_EQ(trace.of("ftruncate").size() + trace.of("ftruncate64").size(), 0U) << "the output was cut back:\n"
                                                                                 << trace.text;
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneOutOfSpace, testing::Values(FsType::xfs, FsType::btrfs),
                         [](const auto& info) { return named(info.param, ""); });

// A call that fails once the input is taken is a write failure: where the
// output's range can't be taken, the output is as it was, its offset too; where
// the copy into the range fails, the range stays taken, the offset past it,
// and the output holds what was copied (nothing, here: zeros where the range
// lies past the output's end).
struct Fails {
    std::string name;
    std::string traced;  // the calls the faults are injected into
    std::vector<std::string> faults;
    int error = 0;
    std::size_t offsetAfter = 0;
    FsType type = FsType::xfs;
};

class CloneFails : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<Fails>>> {};

TEST_P(CloneFails, IsAWriteFailure) {
    const auto& c = GetParam();
    Arranged a;
    if (const auto why = arrange(a, c.type, {}, small, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto [got, trace] =
        test::runTraced({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                        {"-P", (a.fs->path() / "out").string(), "-e", "trace=" + c.traced}, c.faults);
    test::expect(got, test::failsWith(test::failureText("write /dev/stdout", c.error)));
    a.expectTail("out", "", c.offsetAfter);
}

std::vector<Fails> fails() {
    std::vector<Fails> rows;
    for (const auto type : {FsType::xfs, FsType::btrfs}) {
        for (auto row : std::vector<Fails>{
                 // The first lseek of standard output asks whether it has an offset, the second moves it.
                 {.name = "WhereItsRangeCantBeTaken",
                 .traced = "?lseek,?_llseek",
                 .faults = {"?lseek,?_llseek:error=EIO:when=2"},
                 .error = EIO},
                 // Both ways into the range: the kernel's copy, and the bytes through memory.
                 {.name = "WhereTheCopyIntoTheRangeFails",
                 .traced = "copy_file_range,pwritev",
                 .faults = {"copy_file_range:error=ENOSPC", "pwritev:error=ENOSPC"},
                 .error = ENOSPC,
                 .offsetAfter = small.size()},
             }) {
            row.type = type;
            row.name = named(type, row.name);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneFails, testing::ValuesIn(fails()), testing::PrintToStringParamName());

// The calls where another writer of the output could slip in, each held open
// for a while by strace: taking the input, the copy into the output, and the
// write of it. strace holds only the calls it traces, and stops the program
// at no other (seccomp-bpf): another write, between two of the calls that
// look at the output, would find no window held open for it.
const std::vector<std::string> heldCalls{"-f", "--seccomp-bpf", "-e", "trace=ioctl,copy_file_range,write"};
const std::vector<std::string> heldOpen{"ioctl:delay_exit=200000", "copy_file_range:delay_enter=200000",
                                        "write:delay_enter=200000"};

// Writes records of a block each through `fd`, the child's standard output,
// the same open file, one each millisecond for as long as it lives: another
// process that shares the output, such as a job of the same shell.
class RecordWriter {
public:
    static constexpr std::size_t size = 4096;

    explicit RecordWriter(int fd)
        : fd_(fd), thread_([this] {
              for (unsigned i = 0; !stop_; ++i) {
                  const std::string bytes = record(i);
                  if (::write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
                      ADD_FAILURE() << "writing a record: " << std::strerror(errno);
                      return;
                  }
                  ++written_;
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;
    RecordWriter(RecordWriter&&) = delete;
    RecordWriter& operator=(RecordWriter&&) = delete;
    ~RecordWriter() { stop(); }

    // Stops it; every record it wrote, in order.
    std::string stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        std::string all;
        for (unsigned i = 0; i < written_; ++i) {
            all += record(i);
        }
        return all;
    }

    // Counts the records it writes from now on.
    void mark() { mark_ = written_.load(); }
    [[nodiscard]] unsigned sinceMark() const { return written_ - mark_; }

private:
    static std::string record(unsigned i) {
        std::string bytes = "record " + std::to_string(i) + " ";
        bytes.resize(size - 1, '.');
        return bytes + "\n";
    }

    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> written_{0};
    unsigned mark_ = 0;
    std::thread thread_;  // last: it starts once the rest is ready
};

// Empty where `out` is `records` with each of `inputs` once, whole, between
// two of them; otherwise what differs.
std::string recordsAround(std::string_view out, std::string_view records, const std::vector<std::string>& inputs) {
    std::string rest(out);
    for (const auto& input : inputs) {
        const auto at = rest.find(input);
        if (input.empty()) {
            continue;
        }
        if (at == std::string::npos) {
            return "an input is not in the output whole";
        }
        if (at % RecordWriter::size != 0) {
            return "an input lies inside a record, at " + std::to_string(at);
        }
        rest.erase(at, input.size());
    }
    if (rest != records) {
        const auto differs = std::mismatch(rest.begin(), rest.end(), records.begin(), records.end());
        return "the records are not each once, whole and in order: " + std::to_string(rest.size()) +
               " bytes of them where the writer wrote " + std::to_string(records.size()) +
               ", the first difference at " + std::to_string(differs.first - rest.begin());
    }
    return "";
}

// Another process writes records through the same open file all the while
// the program runs: every record lands once, whole and in order, and the
// input once, whole, between two records, as a write would put it; or, where
// the program fails, the records alone.
struct Shared {
    std::string name;
    FsType type = FsType::xfs;
    InputKind inputKind = InputKind::file;
    int flags = O_WRONLY | O_CREAT;
    std::string message{};  // of the failure; none: the input is written
};

class CloneShared : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<Shared>>> {};

TEST_P(CloneShared, LosesNoRecordOfAnotherWriter) {
    const auto& c = GetParam();
    Arranged a;
    if (const auto why = arrange(a, c.type, {}, small, {.flags = c.flags}, maker(c.inputKind)); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto listed = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(a.fs->path())) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    const auto before = listed();
    // Through the same open file, unless that one takes no writes.
    const test::Fd ownFile{(c.flags & O_ACCMODE) == O_RDONLY
                               ? ::open((a.fs->path() / "out").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                               : -1};
    const test::TempDir logDir;
    RecordWriter writer(ownFile.get() >= 0 ? ownFile.get() : a.shared.get());
    test::Child child(test::underStrace({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                                        logDir.path() / "trace", heldCalls, heldOpen));
    writer.mark();
    if (c.inputKind == InputKind::fifo) {
        const test::Fd fifo = child.openToWrite(a.fs->path() / "input.txt");
        EXPECT_TRUE(fifo.get() >= 0 && child.feed(fifo.get(), small)) << "input.txt, a FIFO, was not read";
    }
    test::Outcome got = child.finish();
    const unsigned during = writer.sinceMark();
    const std::string records = writer.stop();
    const bool failing = !c.message.empty();
    // What the output holds once the writer is done too.
    got.out = readFrom(a.fs->path() / "out", 0);
    const std::string described = got.describe();
    const std::string out = std::exchange(got.out, "");
    test::expect(got, failing ? test::failsWith(c.message) : test::Expected{});
    EXPECT_EQ(recordsAround(out, records, {failing ? "" : small}), "") << described;
    EXPECT_GT(during, 0U) << "the writer wrote nothing while the program ran: the case shows nothing";
    EXPECT_EQ(listed(), before) << "the run left something in the folder";
}

std::vector<Shared> shared() {
    std::vector<Shared> rows;
    for (const auto type : {FsType::xfs, FsType::btrfs, FsType::ext4, FsType::tmpfs}) {
        rows.push_back({.name = named(type, "IntoANewFile"), .type = type});
    }
    for (const auto type : {FsType::xfs, FsType::btrfs}) {
        for (auto row : std::vector<Shared>{
                 {.name = "Appending", .flags = O_WRONLY | O_CREAT | O_APPEND},
                 {.name = "OpenOnlyForReading",
                 .flags = O_RDONLY | O_CREAT,
                 .message = test::failureText("write /dev/stdout", EBADF)},
                 {.name = "OfAFifo", .inputKind = InputKind::fifo},
                 {.name = "OfADirectory",
                 .inputKind = InputKind::directory,
                 .message = test::failureText("read input.txt", EISDIR)},
             }) {
            row.type = type;
            row.name = named(type, row.name);
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneShared, testing::ValuesIn(shared()), testing::PrintToStringParamName());

// Two runs at once into one open file, each held open where the other could
// slip in: the output holds the input twice, each whole.
class CloneTwice : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<FsType>>> {};

TEST_P(CloneTwice, HoldsTheInputTwice) {
    Arranged a;
    if (const auto why = arrange(a, GetParam(), {}, small, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const test::TempDir logDir;
    const auto options = [&](const std::string& log) {
        return test::underStrace({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline}, logDir.path() / log,
                                 {"-e", "trace=ioctl,write"}, {"ioctl:delay_enter=300000", "write:delay_enter=300000"});
    };
    test::Child first(options("first"));
    test::Child second(options("second"));
    std::array<test::Outcome, 2> got{first.finish(), second.finish()};
    for (auto& run : got) {
        // What the output holds once both are gone.
        run.out = readFrom(a.fs->path() / "out", 0);
        test::expect(run, {.out = small + small});
    }
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneTwice,
                         testing::Values(FsType::xfs, FsType::btrfs, FsType::ext4, FsType::tmpfs),
                         [](const auto& info) { return named(info.param, ""); });

// A run killed once the output holds the copy, before the call that made it
// returns: the offset is past the copy, so the next writer writes after it,
// as after a write killed partway.
class CloneKilled : public test::NeedsStrace<test::NeedsMount<testing::TestWithParam<FsType>>> {};

TEST_P(CloneKilled, LeavesTheOffsetPastTheCopy) {
    Arranged a;
    if (const auto why = arrange(a, GetParam(), {}, small, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const test::TempDir logDir;
    test::Child child(test::underStrace({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline},
                                        logDir.path() / "trace", {"-e", "trace=ioctl,copy_file_range"},
                                        {"ioctl,copy_file_range:delay_exit=500000"}));
    const auto until = std::chrono::steady_clock::now() + deadline;
    struct stat st {};
    while (::fstat(a.shared.get(), &st) == 0 && static_cast<std::size_t>(st.st_size) < small.size() &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    child.kill();
    const auto got = child.finish();
    ASSERT_EQ(got.end, test::killedBy(SIGKILL)) << got.describe();
    ASSERT_EQ(got.out, small) << "the output did not hold the copy when the run was killed";
    a.expectTail("out", small);
}

INSTANTIATE_TEST_SUITE_P(CloneStraceMount, CloneKilled, testing::Values(FsType::xfs, FsType::btrfs),
                         [](const auto& info) { return named(info.param, ""); });

// Another process rewrites input.txt whole, again and again, with one write
// of all 'a' or all 'b', while the program copies it: each copy is one
// version of the file, whole, never a mix, nor one version cut to another's
// length. The read into memory, in pieces, would mix them.
struct UnderAWriter {
    std::string name;
    FsType type = FsType::xfs;
    bool sizesDiffer = false;  // 'b' a fifth longer, and the file cut to each write's length after it
};

class CloneUnderAWriter : public test::NeedsMount<testing::TestWithParam<UnderAWriter>> {};

TEST_P(CloneUnderAWriter, IsNeverTorn) {
    const auto& c = GetParam();
    constexpr std::size_t size = std::size_t{4} << 20;
    const std::string as(size, 'a');
    const std::string bs(c.sizesDiffer ? size + size / 4 : size, 'b');
    // Each state the file passes through: between the write of the 'a's and
    // the cut after it, the 'b's past them are still there.
    std::vector<std::string> versions{as, bs};
    if (c.sizesDiffer) {
        versions.push_back(as + bs.substr(as.size()));
    }
    Arranged a;
    if (const auto why = arrange(a, c.type, {}, as, {}); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const test::Rewriter rewriter(a.fs->path() / "input.txt", {&as, &bs}, c.sizesDiffer);
    constexpr unsigned copies = 40;
    unsigned torn = 0;
    for (unsigned run = 0; run < copies; ++run) {
        a.shared = test::Fd{::open((a.fs->path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)};
        const auto got = test::run({.cwd = a.fs->path(), .out = a.out("out"), .deadline = deadline});
        EXPECT_EQ(got.end, test::exits(0)) << got.describe();
        torn += std::find(versions.begin(), versions.end(), got.out) == versions.end() ? 1 : 0;
    }
    const unsigned during = rewriter.rewrites();
    EXPECT_EQ(torn, 0U) << "of " << copies << " copies, while input.txt was rewritten " << during << " times";
    EXPECT_GT(during, copies) << "the writer hardly ran: the case shows nothing";
}

std::vector<UnderAWriter> underAWriter() {
    std::vector<UnderAWriter> rows;
    for (const auto type : {FsType::xfs, FsType::btrfs}) {
        rows.push_back({.name = named(type, "OfOneSize"), .type = type});
        rows.push_back({.name = named(type, "OfAnotherSize"), .type = type, .sizesDiffer = true});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(CloneMount, CloneUnderAWriter, testing::ValuesIn(underAWriter()),
                         testing::PrintToStringParamName());

}  // namespace
