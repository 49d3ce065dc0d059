// When input.txt can't be read: one time-stamped line on standard error,
// nothing on standard output, exit status 1.

#include "child.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::TempDir;

constexpr std::size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

std::string stamp(std::time_t t, int offsetMinutes) {
    const std::time_t shifted = t + offsetMinutes * 60L;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm) == 0) {
        return "(no time)";
    }
    return text;
}

// `got` failed with exactly `message`, stamped with a time between `before`
// and `after` as seen `offsetMinutes` east of UTC.
void expectFatal(const test::Outcome& got, const std::string& message, std::time_t before, std::time_t after,
                 int offsetMinutes) {
    EXPECT_TRUE(got.exited(1)) << got.describe();
    EXPECT_EQ(got.out, "");
    ASSERT_EQ(got.err.size(), stampLength + message.size() + 1) << got.err;
    EXPECT_EQ(got.err.substr(stampLength), message + "\n");
    bool matched = false;
    for (std::time_t t = before; t <= after && !matched; ++t) {
        matched = got.err.compare(0, stampLength, stamp(t, offsetMinutes)) == 0;
    }
    EXPECT_TRUE(matched) << "stamp " << got.err.substr(0, stampLength) << "is not local time at offset "
                         << offsetMinutes << " min between " << stamp(before, offsetMinutes) << "and "
                         << stamp(after, offsetMinutes);
}

struct ReadFailure {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    std::string message;
    const char* zone;  // named zones whose offset has been fixed for years
    int offsetMinutes;
    bool unprivileged = false;
};

void PrintTo(const ReadFailure& c, std::ostream* os) {
    *os << c.name;
}

class ReadFailures : public testing::TestWithParam<ReadFailure> {};

TEST_P(ReadFailures, GiveOneStampedLineAndStatusOne) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    const std::time_t before = std::time(nullptr);
    const auto got =
        test::run({.cwd = dir.path(), .env = {std::string("TZ=") + c.zone}, .unprivileged = c.unprivileged});
    const std::time_t after = std::time(nullptr);
    expectFatal(got, c.message, before, after, c.offsetMinutes);
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, ReadFailures,
    testing::Values(
        ReadFailure{"Missing", [](const TempDir&) {}, "open input.txt: no such file or directory", "Asia/Kathmandu",
                    5 * 60 + 45},
        ReadFailure{"Directory", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "input.txt"); },
                    "read input.txt: is a directory", "Pacific/Marquesas", -(9 * 60 + 30)},
        ReadFailure{"DanglingLink",
                    [](const TempDir& d) { std::filesystem::create_symlink("gone.txt", d.path() / "input.txt"); },
                    "open input.txt: no such file or directory", "Asia/Tokyo", 9 * 60},
        ReadFailure{"LinkLoop",
                    [](const TempDir& d) { std::filesystem::create_symlink("input.txt", d.path() / "input.txt"); },
                    "open input.txt: too many levels of symbolic links", "UTC", 0},
        ReadFailure{"PermissionDenied",
                    [](const TempDir& d) {
                        const auto f = d.write("input.txt", "secret\n");
                        ASSERT_EQ(::chmod(f.c_str(), 0), 0);
                    },
                    "open input.txt: permission denied", "Etc/GMT+12", -12 * 60, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Faults the file system rarely gives on demand, injected with strace. Each
// checks in the trace that the fault really was injected.
struct Injected {
    const char* name;
    std::string inject;
    const char* outcome;  // empty: the input still comes out whole
};

void PrintTo(const Injected& c, std::ostream* os) {
    *os << c.name;
}

class InjectedReadFaults : public testing::TestWithParam<Injected> {};

TEST_P(InjectedReadFaults, AreReportedOrRetried) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("input.txt", "some input\n");
    const std::time_t before = std::time(nullptr);
    const auto [got, trace] = test::runInjected({.cwd = dir.path()}, c.inject, {"-P", "input.txt"});
    const std::time_t after = std::time(nullptr);
    EXPECT_NE(trace.find("(INJECTED)"), std::string::npos) << trace;
    if (*c.outcome == '\0') {
        EXPECT_TRUE(got.exited(0)) << got.describe();
        EXPECT_EQ(got.out, "some input\n");
        EXPECT_EQ(got.err, "");
    } else {
        expectFatal(got, c.outcome, before, after, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, InjectedReadFaults,
    testing::Values(Injected{"ReadError", "read:error=EIO", "read input.txt: input/output error"},
                    Injected{"ReadErrorAfterData", "read:error=EIO:when=2+", "read input.txt: input/output error"},
                    Injected{"OpenError", "openat:error=EMFILE", "open input.txt: too many open files"},
                    Injected{"InterruptedOpen", "openat:error=EINTR:when=1", ""},
                    Injected{"InterruptedRead", "read:error=EINTR:when=1..2", ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
    const std::time_t before = std::time(nullptr);
    const auto got = test::run({.cwd = dir.path(), .addressSpace = 128 << 20});
    const std::time_t after = std::time(nullptr);
    expectFatal(got, "read input.txt: cannot allocate memory", before, after, 0);
}

}  // namespace
