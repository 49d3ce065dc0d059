// When input.txt can't be read: one time-stamped line on standard error,
// nothing on standard output, exit status 1.

#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/table.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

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

// The stamp is the local time of the zone TZ names. These zones have kept
// their offset for years, and two of them are not whole hours from UTC.
struct Zone {
    const char* name;
    const char* tz;
    int offsetMinutes;  // east of UTC
};

class Zones : public testing::TestWithParam<Zone> {};

TEST_P(Zones, StampTheLineInLocalTime) {
    const auto& c = GetParam();
    TempDir dir;
    expect(test::run({.cwd = dir.path(), .env = {std::string("TZ=") + c.tz}}),
           {.message = "open input.txt: no such file or directory",
            .end = test::exits(1),
            .offsetMinutes = c.offsetMinutes});
}

INSTANTIATE_TEST_SUITE_P(Fatal, Zones,
                         testing::Values(Zone{"Kathmandu", "Asia/Kathmandu", 5 * 60 + 45},
                                         Zone{"Marquesas", "Pacific/Marquesas", -(9 * 60 + 30)},
                                         Zone{"Tokyo", "Asia/Tokyo", 9 * 60}, Zone{"Utc", "UTC", 0},
                                         Zone{"TwelveWestOfUtc", "Etc/GMT+12", -12 * 60}),
                         testing::PrintToStringParamName());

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
    Fatal, FatalLine,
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
