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
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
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

// The stamp is the local time of the zone TZ names, in each form TZ takes.
// These zones have kept their offset for years, and two of them are not whole
// hours from UTC.
struct Zone {
    const char* name;
    std::vector<std::string> env;
    std::optional<int> offsetMinutes{};  // east of UTC; none: the system's zone's
};

// East of UTC, in minutes, of the system's zone (/etc/localtime) now, as this
// process's C library reads it.
int systemOffsetMinutes() {
    const char* set = std::getenv("TZ");
    const std::optional<std::string> was = set != nullptr ? std::optional<std::string>(set) : std::nullopt;
    ::setenv("TZ", ":/etc/localtime", 1);
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    if (was) {
        ::setenv("TZ", was->c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
    return static_cast<int>(local.tm_gmtoff / 60);
}

class Zones : public testing::TestWithParam<Zone> {};

TEST_P(Zones, StampTheLineInLocalTime) {
    const auto& c = GetParam();
    TempDir dir;
    expect(test::run({.cwd = dir.path(), .env = c.env}),
           {.message = "open input.txt: no such file or directory",
            .end = test::exits(1),
            .offsetMinutes = c.offsetMinutes.value_or(systemOffsetMinutes())});
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, Zones,
    testing::Values(Zone{.name = "Kathmandu", .env = {"TZ=Asia/Kathmandu"}, .offsetMinutes = 5 * 60 + 45},
                    Zone{.name = "Marquesas", .env = {"TZ=Pacific/Marquesas"}, .offsetMinutes = -(9 * 60 + 30)},
                    Zone{.name = "Tokyo", .env = {"TZ=Asia/Tokyo"}, .offsetMinutes = 9 * 60},
                    Zone{.name = "Utc", .env = {"TZ=UTC"}, .offsetMinutes = 0},
                    Zone{.name = "TwelveWestOfUtc", .env = {"TZ=Etc/GMT+12"}, .offsetMinutes = -12 * 60},
                    Zone{.name = "NameAfterAColon", .env = {"TZ=:Asia/Tokyo"}, .offsetMinutes = 9 * 60},
                    Zone{
                        .name = "Path", .env = {"TZ=/usr/share/zoneinfo/Asia/Kathmandu"}, .offsetMinutes = 5 * 60 + 45},
                    Zone{.name = "PathAfterAColon",
                         .env = {"TZ=:/usr/share/zoneinfo/Pacific/Marquesas"},
                         .offsetMinutes = -(9 * 60 + 30)},
                    Zone{.name = "Rule", .env = {"TZ=<+0330>-3:30"}, .offsetMinutes = 3 * 60 + 30},
                    Zone{.name = "Empty", .env = {"TZ="}, .offsetMinutes = 0}, Zone{.name = "Unset", .env = {}}),
    testing::PrintToStringParamName());

// A zone whose file is not a regular file, which glibc would open and read
// blocking: a FIFO, named by TZ in each form that reaches one, and standard
// input (/proc/self/fd/0), each holding the caller's bytes, fewer than a
// zone file's header, with its writer open; and a FIFO with no writer. The
// line comes at once, stamped in UTC, and the caller's bytes are all still
// there.
struct ZoneFile {
    const char* name;
    std::vector<std::string> env;  // "@" stands for the case's folder, where the FIFO is
    std::string fifo = "zones/zone";
    bool writer = true;            // the FIFO has one, which put the caller's bytes in it
    bool onStandardInput = false;  // the file is standard input, not the FIFO
};

class ZoneFiles : public testing::TestWithParam<ZoneFile> {};

TEST_P(ZoneFiles, ThatAreNotRegularAreNotRead) {
    const auto& c = GetParam();
    TempDir dir;
    const std::string theirs = c.writer ? test::randomBytes(20, 3) : "";
    const auto fifo = dir.path() / c.fifo;
    std::filesystem::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const test::Fd reader{::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    const test::Fd writer{c.writer ? ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1};
    ASSERT_EQ(writer.get() >= 0, c.writer);
    if (c.writer) {
        ASSERT_EQ(::write(writer.get(), theirs.data(), theirs.size()), static_cast<ssize_t>(theirs.size()));
    }
    auto env = c.env;
    for (auto& variable : env) {
        if (const auto at = variable.find('@'); at != std::string::npos) {
            variable.replace(at, 1, dir.path().string());
        }
    }
    test::Options o{.cwd = dir.path(), .env = env, .deadline = std::chrono::seconds(60)};
    if (c.onStandardInput) {
        o.in = test::Stream::readEnd(theirs);
    }
    const auto got = test::run(o);
    expect(got, failsWith("open input.txt: no such file or directory"));
    EXPECT_LT(got.cpu, std::chrono::seconds(2)) << got.describe();
    std::string left(theirs.size() + 1, '\0');
    const ssize_t n = ::read(reader.get(), left.data(), left.size());
    left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(left == theirs) << left.size() << " of the FIFO's " << theirs.size() << " bytes left in it";
    if (c.onStandardInput) {
        EXPECT_TRUE(got.in == theirs) << got.in.size() << " of standard input's " << theirs.size()
                                      << " bytes left in it";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fatal, ZoneFiles,
    testing::Values(ZoneFile{.name = "FifoByPath", .env = {"TZ=@/zones/zone"}},
                    ZoneFile{.name = "FifoWithNoWriter", .env = {"TZ=@/zones/zone"}, .writer = false},
                    ZoneFile{.name = "FifoByPathAfterAColon", .env = {"TZ=:@/zones/zone"}},
                    ZoneFile{.name = "FifoByNameInTzdir", .env = {"TZDIR=@/zones", "TZ=zone"}},
                    // glibc reads an empty TZ as the zone "Universal".
                    ZoneFile{.name = "FifoAsTheEmptyZone", .env = {"TZDIR=@/zones", "TZ="}, .fifo = "zones/Universal"},
                    ZoneFile{.name = "StandardInput", .env = {"TZ=/proc/self/fd/0"}, .onStandardInput = true}),
    testing::PrintToStringParamName());

// input.txt on a file system whose opens or reads answer EINTR every time, as
// a FUSE file system did: reported once Interrupted::atMost came in a row
// (platform/callLimits.hpp), at once, where retrying would spin for ever.
struct Interrupting {
    const char* name;
    std::string fault;  // failingfs's
    std::string message;
};

class InterruptedForEver : public test::NeedsFuse<InterruptedForEver, testing::TestWithParam<Interrupting>> {};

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
    Fatal, InterruptedForEver,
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

class FatalLine : public test::NeedsStrace<FatalLine, testing::TestWithParam<Line>> {};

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
