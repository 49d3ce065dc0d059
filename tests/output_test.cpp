// Standard streams that refuse or break, or a file that fails when closed:
// the failure is reported and the status is 1, or the program ends by the
// signal a broken pipe or a file size limit raises unless the parent ignored
// or blocked it. Bytes lent to a pipe stay the input's after the program is
// gone.

#include "child.hpp"
#include "describe.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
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
const test::Expected brokenPipe = test::failsWith(test::failureText("write /dev/stdout", EPIPE));
const test::Expected untold{.end = test::exits(1)};  // standard error is what failed
const test::Expected badDescriptor = test::failsWith(test::failureText("write /dev/stdout", EBADF));
const test::Expected cutAndKilled{.out = input.substr(0, limit), .end = test::killedBy(SIGXFSZ)};
const test::Expected cutAndReported{
    .out = input.substr(0, limit), .message = test::failureText("write /dev/stdout", EFBIG), .end = test::exits(1)};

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
                test::failsWith(test::failureText("write /dev/stdout", ENOSPC))},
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

// failingfs mounted on a directory of its own for as long as it lives, its
// flushes failing with the errno named `error`.
class FailingFs {
public:
    FailingFs(const std::filesystem::path& at, const std::string& error) : pid_(start(at, error)) {
        if (const auto why = awaitMount(at); !why.empty()) {
            stop();
            throw std::runtime_error(test::failingFs().string() + " " + why);
        }
    }
    FailingFs(const FailingFs&) = delete;
    FailingFs& operator=(const FailingFs&) = delete;
    FailingFs(FailingFs&&) = delete;
    FailingFs& operator=(FailingFs&&) = delete;
    ~FailingFs() { stop(); }

private:
    static pid_t start(const std::filesystem::path& at, const std::string& error) {
        const std::string fs = test::failingFs().string();
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(fs.c_str(), fs.c_str(), at.c_str(), error.c_str(), nullptr);
            ::_exit(127);
        }
        if (pid < 0) {
            throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
        }
        return pid;
    }

    // Empty once `at` is of another file system, mounted; otherwise why not.
    std::string awaitMount(const std::filesystem::path& at) {
        struct stat before {};
        ::stat(at.parent_path().c_str(), &before);
        for (int i = 0; i < 1000; ++i) {
            struct stat now {};
            if (::stat(at.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
                return "";
            }
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return "could not mount " + at.string() + " (status " + std::to_string(status) + ")";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return "did not mount " + at.string() + " within 10 s";
    }

    // SIGTERM unmounts it.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    pid_t pid_;
};

// A real file system that takes every write and fails the close, as NFS does
// on a full disk or over quota: what would otherwise be lost without a word.
struct FailingClose {
    const char* name;
    // The file system's flush fails with this errno, given by name: it runs on
    // this machine, whose number for it a target's may not be (MIPS numbers
    // EDQUOT 1133, where x86-64 numbers it 122).
    const char* error;
    int code;  // the same errno, as the program sees it
};

class FailingCloses : public testing::TestWithParam<FailingClose> {};

TEST_P(FailingCloses, AreReportedWithStatusOne) {
    if (test::failingFs().empty()) {
        GTEST_SKIP() << "built without libfuse3, so there is no file system that fails at close; install "
                        "libfuse3-dev and fuse3 and configure again";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        GTEST_SKIP() << "no FUSE device here (/dev/fuse: " << std::strerror(errno) << ")";
    }
    const auto& c = GetParam();
    test::TempDir dir;
    dir.write("input.txt", input);
    std::filesystem::create_directory(dir.path() / "mnt");
    const FailingFs fs(dir.path() / "mnt", c.error);
    test::expect(test::run({.cwd = dir.path(), .out = Stream::opened("mnt/copy", O_WRONLY | O_CREAT | O_TRUNC)}),
                 test::failsWith(test::failureText("write /dev/stdout", c.code)));
}

INSTANTIATE_TEST_SUITE_P(Output, FailingCloses,
                         testing::Values(FailingClose{"NoSpace", "ENOSPC", ENOSPC},
                                         FailingClose{"OverQuota", "EDQUOT", EDQUOT},
                                         FailingClose{"IoError", "EIO", EIO}),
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
