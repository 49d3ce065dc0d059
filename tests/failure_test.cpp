// When input.txt can't be read: one time-stamped line on standard error,
// nothing on standard output, exit status 1.

#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/failingFsMount.hpp"
#include "support/fd.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::expect;
using test::failsWith;
using test::TempDir;

struct ReadFailure {
    const char* name;
    std::function<void(const TempDir&)> arrange = [](const TempDir&) {};  // by default no input.txt
    std::string message{};
    bool unprivileged = false;
};

class ReadFailures : public testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailures, GiveOneStampedLineAndStatusOne) {
    const auto& c = GetParam();
    if (c.unprivileged) {
        if (const auto why = test::nobodyRefused(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    TempDir dir;
    c.arrange(dir);
    test::Options o{.cwd = dir.path(), .unprivileged = c.unprivileged};
    if (c.unprivileged) {
        o.exe = dir.copyOfProgram("input-echo");
    }
    expect(test::run(o), failsWith(c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, ReadFailures,
    testing::Values(
        ReadFailure{.name = "Missing", .message = "open input.txt: no such file or directory"},
        ReadFailure{.name = "Directory",
                    .arrange = [](const TempDir& d) { std::filesystem::create_directory(d.path() / "input.txt"); },
                    .message = "read input.txt: is a directory"},
        ReadFailure{
            .name = "DanglingLink",
            .arrange = [](const TempDir& d) { std::filesystem::create_symlink("gone.txt", d.path() / "input.txt"); },
            .message = "open input.txt: no such file or directory"},
        ReadFailure{
            .name = "LinkLoop",
            .arrange = [](const TempDir& d) { std::filesystem::create_symlink("input.txt", d.path() / "input.txt"); },
            .message = test::failureText("open input.txt", ELOOP)},
        ReadFailure{.name = "PermissionDenied",
                    .arrange =
                        [](const TempDir& d) {
                            const auto f = d.write("input.txt", "secret\n");
                            ASSERT_EQ(::chmod(f.c_str(), 0), 0);
                        },
                    .message = "open input.txt: permission denied",
                    .unprivileged = true}),
    testing::PrintToStringParamName());

// input.txt on a file system whose opens or reads answer EINTR every time, as
// a FUSE file system did: reported once Interrupted::atMost came in a row
// (platform/callLimits.hpp), at once, where retrying would spin for ever.
struct Interrupting {
    const char* name;
    std::string fault;  // failingfs's
    std::string message;
};

class InterruptedForEver : public test::NeedsFuse<testing::TestWithParam<Interrupting>> {};

TEST_P(InterruptedForEver, IsReportedAtOnce) {
    const auto& c = GetParam();
    TempDir dir;
    const auto mount = dir.path() / "mnt";
    std::filesystem::create_directory(mount);
    const test::FailingFs fs(mount, {c.fault});
    dir.write("mnt/input.txt", "never read\n");
    const auto got = test::run({.cwd = mount, .deadline = std::chrono::seconds(60)});
    expect(got, failsWith(c.message));
    EXPECT_LT(got.cpu, std::chrono::seconds(2)) << got.describe();
}

INSTANTIATE_TEST_SUITE_P(
    FatalFuse, InterruptedForEver,
    testing::Values(
        Interrupting{.name = "Open", .fault = "open=EINTR", .message = test::failureText("open input.txt", EINTR)},
        Interrupting{.name = "Read", .fault = "read=EINTR", .message = test::failureText("read input.txt", EINTR)}),
    testing::PrintToStringParamName());

// No number is lost: the line carries the C library's own text for a number,
// lowered, or "unknown error N" where the library has none, as it tells by
// its text for an unknown number or its text for 0. These are numbers Linux
// uses that some C libraries name and others don't, and one that none names.
TEST(Descriptions, NameTheNumberWhereTheLibraryHasNoText) {
    const std::string forZero = test::libraryText(0);
    for (const int code : {EUCLEAN, EHWPOISON, ECOMM, EBADE, ENOTUNIQ, 4095}) {
        const std::string own = test::libraryText(code);
        const std::string unknown = "unknown error " + std::to_string(code);
        const std::string text = test::described(code);
        if (own == forZero || own == "Unknown error " + std::to_string(code)) {
            EXPECT_EQ(text, unknown) << "errno " << code << ", which the C library words \"" << own << "\"";
        } else {
            // Lowered, or kept where it starts with an acronym (platform_test's ErrorValue).
            EXPECT_TRUE(!text.empty() && text.substr(1) == own.substr(1) &&
                        std::tolower(text[0]) == std::tolower(own[0]))
                << "errno " << code << " is described as \"" << text << "\", and the C library words it \"" << own
                << "\"";
        }
    }
}

// The fatal line goes out in one write request, all of it, so that it stays
// whole where several processes share one standard error.
struct Line {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::vector<std::string> faults;
    std::string message;
};

class FatalLine : public test::NeedsStrace<testing::TestWithParam<Line>> {};

TEST_P(FatalLine, GoesOutInOneWrite) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    const auto [got, trace] = test::runTraced({.cwd = dir.path()}, {"-s", "4096", "-e", "trace=write"}, c.faults);
    expect(got, failsWith(c.message));
    std::string quoted;  // the line as strace shows it
    for (const char ch : got.err) {
        quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    const std::string size = std::to_string(got.err.size());
    const auto writes = trace.of("write", "2, ");
    ASSERT_EQ(writes.size(), 1U) << trace.text;
    EXPECT_EQ(writes[0].args, "2, \"" + quoted + "\", " + size) << trace.text;
    EXPECT_EQ(writes[0].result, size) << trace.text;
}

INSTANTIATE_TEST_SUITE_P(
    FatalStrace, FatalLine,
    testing::Values(Line{"OfAReadFailure", [](const TempDir&) {}, {}, "open input.txt: no such file or directory"},
                    Line{"OfAWriteFailure",
                         [](const TempDir& d) { d.write("input.txt", "some input\n"); },
                         {"write:error=ENOSPC:when=1"},
                         test::failureText("write /dev/stdout", ENOSPC)}),
    testing::PrintToStringParamName());

// An input larger than the address space allowed: a clean error, no abort.
TEST(Memory, ExhaustedWhileHoldingTheInput) {
    if (const auto why = test::addressSpaceLimitUntestable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    dir.sparse("input.txt", 512 << 20);
    expect(test::run({.cwd = dir.path(), .addressSpace = 128 << 20}),
           failsWith(test::failureText("read input.txt", ENOMEM)));
}

}  // namespace
