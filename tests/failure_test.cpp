// When input.txt can't be read: one time-stamped line on standard error,
// nothing on standard output, exit status 1.

#include "child.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::expectFatal;
// The rows below live in this namespace, so GoogleTest looks for their PrintTo
// here (argument-dependent lookup), a use clang-tidy does not see.
using test::PrintTo;  // NOLINT(misc-unused-using-decls)
using test::TempDir;

struct ReadFailure {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string message;
    bool unprivileged = false;
};

class ReadFailures : public testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailures, GiveOneStampedLineAndStatusOne) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    expectFatal(test::run({.cwd = dir.path(), .unprivileged = c.unprivileged}), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, ReadFailures,
    testing::Values(
        ReadFailure{"Missing", [](const TempDir&) {}, "open input.txt: no such file or directory"},
        ReadFailure{"Directory", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "input.txt"); },
                    "read input.txt: is a directory"},
        ReadFailure{"DanglingLink",
                    [](const TempDir& d) { std::filesystem::create_symlink("gone.txt", d.path() / "input.txt"); },
                    "open input.txt: no such file or directory"},
        ReadFailure{"LinkLoop",
                    [](const TempDir& d) { std::filesystem::create_symlink("input.txt", d.path() / "input.txt"); },
                    "open input.txt: too many levels of symbolic links"},
        ReadFailure{"PermissionDenied",
                    [](const TempDir& d) {
                        const auto f = d.write("input.txt", "secret\n");
                        ASSERT_EQ(::chmod(f.c_str(), 0), 0);
                    },
                    "open input.txt: permission denied", true}),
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
    expectFatal(test::run({.cwd = dir.path(), .env = {std::string("TZ=") + c.tz}}),
                "open input.txt: no such file or directory", c.offsetMinutes);
}

INSTANTIATE_TEST_SUITE_P(Fatal, Zones,
                         testing::Values(Zone{"Kathmandu", "Asia/Kathmandu", 5 * 60 + 45},
                                         Zone{"Marquesas", "Pacific/Marquesas", -(9 * 60 + 30)},
                                         Zone{"Tokyo", "Asia/Tokyo", 9 * 60}, Zone{"Utc", "UTC", 0},
                                         Zone{"TwelveWestOfUtc", "Etc/GMT+12", -12 * 60}),
                         testing::PrintToStringParamName());

// Faults the file system rarely gives on demand, injected with strace. Each
// checks in the trace that the fault really was injected.
struct Injected {
    const char* name;
    std::string fault;
    test::Expected want;
};

class InjectedReadFaults : public testing::TestWithParam<Injected> {};

TEST_P(InjectedReadFaults, AreReportedOrRetried) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("input.txt", "some input\n");
    const auto [got, trace] = test::runTraced({.cwd = dir.path()}, {"-P", "input.txt"}, {c.fault});
    EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
    test::expect(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, InjectedReadFaults,
    testing::Values(Injected{"ReadError",
                             "read:error=EIO",
                             {.message = "read input.txt: input/output error", .end = test::exits(1)}},
                    Injected{"ReadErrorAfterData",
                             "read:error=EIO:when=2+",
                             {.message = "read input.txt: input/output error", .end = test::exits(1)}},
                    Injected{"OpenError",
                             "openat:error=EMFILE",
                             {.message = "open input.txt: too many open files", .end = test::exits(1)}},
                    Injected{"InterruptedOpen", "openat:error=EINTR:when=1", {.out = "some input\n"}},
                    Injected{"InterruptedRead", "read:error=EINTR:when=1..2", {.out = "some input\n"}}),
    testing::PrintToStringParamName());

// The fatal line goes out in one write request, all of it, so that it stays
// whole where several processes share one standard error.
struct Line {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::vector<std::string> faults;
    std::string message;
};

class FatalLine : public testing::TestWithParam<Line> {};

TEST_P(FatalLine, GoesOutInOneWrite) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    const auto [got, trace] = test::runTraced({.cwd = dir.path()}, {"-s", "4096", "-e", "trace=write"}, c.faults);
    expectFatal(got, c.message);
    std::string quoted;  // the line as strace shows it
    for (const char ch : got.err) {
        quoted += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    }
    const std::string size = std::to_string(got.err.size());
    std::vector<std::string> writes;
    for (const auto& line : test::lines(trace)) {
        if (line.starts_with("write(2, ")) {
            writes.push_back(line);
        }
    }
    ASSERT_EQ(writes.size(), 1U) << trace;
    EXPECT_TRUE(writes[0].starts_with("write(2, \"" + quoted + "\", " + size + ")")) << writes[0];
    EXPECT_TRUE(writes[0].ends_with("= " + size)) << writes[0];
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, FatalLine,
    testing::Values(Line{"OfAReadFailure", [](const TempDir&) {}, {}, "open input.txt: no such file or directory"},
                    Line{"OfAWriteFailure",
                         [](const TempDir& d) { d.write("input.txt", "some input\n"); },
                         {"write:error=ENOSPC:when=1"},
                         "write /dev/stdout: no space left on device"}),
    testing::PrintToStringParamName());

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// An input larger than the address space allowed: a clean error, no abort.
TEST(Memory, ExhaustedWhileHoldingTheInput) {
    if (addressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot start under RLIMIT_AS; "
                        "the plain builds run this test";
    }
    TempDir dir;
    const auto input = dir.write("input.txt", "");
    std::filesystem::resize_file(input, 512 << 20);
    expectFatal(test::run({.cwd = dir.path(), .addressSpace = 128 << 20}), "read input.txt: cannot allocate memory");
}

}  // namespace
