// When input.txt can't be read: one time-stamped line on standard error,
// nothing on standard output, exit status 1.

#include "child.hpp"
#include "describe.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using test::expect;
using test::failsWith;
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
    expect(test::run({.cwd = dir.path(), .unprivileged = c.unprivileged}), failsWith(c.message));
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
                    test::failureText("open input.txt", ELOOP)},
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

class FatalLine : public testing::TestWithParam<Line> {};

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
                         test::failureText("write /dev/stdout", ENOSPC)}),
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

// Whether this system holds a program to the RLIMIT_AS it sets: a child of
// the test limits itself to 128 MiB and maps 256 MiB. Empty when the map
// fails, as the kernel makes it; otherwise why the limit can't be tested here.
std::string addressSpaceUnlimited() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit r{128 << 20, 128 << 20};
        if (::setrlimit(RLIMIT_AS, &r) != 0) {
            ::_exit(2);
        }
        void* p = ::mmap(nullptr, 256 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ::_exit(p == MAP_FAILED ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        throw std::runtime_error("probing RLIMIT_AS: the probe failed to start or to set the limit");
    }
    return WEXITSTATUS(status) == 0 ? ""
                                    : "a 256 MiB map succeeded under RLIMIT_AS of 128 MiB: this system does not "
                                      "enforce the limit a program sets (qemu-user ignores an emulated program's)";
}

// An input larger than the address space allowed: a clean error, no abort.
TEST(Memory, ExhaustedWhileHoldingTheInput) {
    if (addressSanitizer) {
        GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space and cannot start under RLIMIT_AS; "
                        "the plain builds run this test";
    }
    if (const auto why = addressSpaceUnlimited(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const auto input = dir.write("input.txt", "");
    std::filesystem::resize_file(input, 512 << 20);
    expect(test::run({.cwd = dir.path(), .addressSpace = 128 << 20}),
           failsWith(test::failureText("read input.txt", ENOMEM)));
}

}  // namespace
