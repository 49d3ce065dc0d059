// The platform layer, where it can fail in ways the program's own runs can't
// show: texts it is never made to give, size arithmetic at limits no input
// reaches on this target, a path the program never takes, what the program
// is linked with in place of the C++ runtime, and, when compiled, what
// lending takes.

#include "platform/buffer.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "platform/localTime.hpp"
#include "platform/printAndClose.hpp"
#include "platform/readFile.hpp"
#include "platform/writeAll.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

// What a failed check of _GLIBCXX_ASSERTIONS calls (platform/cxxRuntime.cpp);
// the C++ headers declare it only where the checks are on.
namespace std {  // NOLINT(cert-dcl58-cpp): the runtime's own name
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp): the runtime's own name
void __glibcxx_assert_fail(const char* file, int line, const char* function, const char* condition) noexcept;
}  // namespace std

namespace {

using platform::Error;

struct ErrorText {
    Error err;
    const char* text = nullptr;
};

TEST(ErrorValue, FormatsOpPathAndLowerCaseDescription) {
    const ErrorText cases[] = {
        {{"open", "input.txt", ENOENT}, "open input.txt: no such file or directory"},
        {{"open", "input.txt", EACCES}, "open input.txt: permission denied"},
        {{"read", "input.txt", EISDIR}, "read input.txt: is a directory"},
        {{"open", "input.txt", ELOOP}, "open input.txt: too many levels of symbolic links"},
        {{"read", "input.txt", EIO}, "read input.txt: input/output error"},
        {{"read", "input.txt", ENOMEM}, "read input.txt: cannot allocate memory"},
        {{"write", "/dev/stdout", ENOSPC}, "write /dev/stdout: no space left on device"},
        // Past 4095, the most a Linux system call returns as an error: no
        // target gives the number a name.
        {{"write", "/dev/stdout", 4242}, "write /dev/stdout: unknown error 4242"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.err);
        EXPECT_EQ(c.err.text().view(), c.text);
    }
    EXPECT_FALSE(Error{});
}

// The lowering, on texts of this C library and of others: musl says "I/O
// error" where glibc says "Input/output error".
TEST(ErrorValue, LowersTheFirstLetterUnlessTheFirstWordIsAnAcronym) {
    const struct {
        const char* description;
        const char* lowered;
    } cases[] = {
        {"No such file or directory", "no such file or directory"},
        {"Is a directory", "is a directory"},
        {"Input/output error", "input/output error"},
        {"I/O error", "I/O error"},
        {"RFS specific error", "RFS specific error"},
        {"No CSI structure available", "no CSI structure available"},  // an acronym after the first word
        {"Unknown error 4242", "unknown error 4242"},                  // an unknown number, as some libraries say it
        {"A", "a"},
        {"already lower case", "already lower case"},
        {"", ""},
    };
    for (const auto& c : cases) {
        platform::Message m;
        platform::appendLowered(m, c.description);
        EXPECT_EQ(m.view(), c.lowered) << "of \"" << c.description << "\"";
    }
}

std::tm at(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return t;
}

TEST(LogLine, HasFixedWidthFieldsAndOneNewline) {
    const struct {
        std::tm when;
        const char* message;
        const char* line;
    } cases[] = {
        {at(2026, 12, 20, 4, 5, 6), "open input.txt: no such file or directory",
         "2026/12/20 04:05:06 open input.txt: no such file or directory\n"},
        {at(1999, 1, 2, 23, 59, 60), "leap second", "1999/01/02 23:59:60 leap second\n"},
        {at(99, 10, 31, 0, 0, 0), "early year", "0099/10/31 00:00:00 early year\n"},
        {at(12345, 6, 7, 8, 9, 10), "late year", "12345/06/07 08:09:10 late year\n"},
        {at(2026, 1, 1, 0, 0, 0), "ends in a newline\n", "2026/01/01 00:00:00 ends in a newline\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::logLine(c.when, c.message).view(), c.line);
    }
    // A message too long for the line is cut, and the line still ends in its newline.
    const std::string stamp = "2026/01/01 00:00:00 ";
    const std::string longest(platform::Message::capacity - stamp.size() - 1, 'x');
    for (const auto& message : {longest, longest + "y", longest + std::string(1000, 'y')}) {
        EXPECT_EQ(platform::logLine(at(2026, 1, 1, 0, 0, 0), message).view(), stamp + longest + "\n")
            << message.size() << " bytes";
    }
}

// UTC worked out without the C library, as the C library works it out, at
// times of every kind: before 1970, leap days, the ends of centuries that are
// leap years and that are not, past 2038 and far past it.
TEST(UtcTime, IsTheCalendarOfTheTime) {
    std::vector<std::time_t> times = {-62135596800, -2208988801, -86401,      -1,         0,
                                      68169600,     951782399,   951782400,   4107542399, 4107542400,
                                      2147483648,   2208988800,  253402300799};
    // A time every 9 days and 3601 s, so that every day of the month and hour
    // of the day comes up, from 1900 to 2500.
    for (std::time_t t = -2208988800; t < 16725225600; t += 9 * 86400 + 3601) {
        times.push_back(t);
    }
    for (const std::time_t t : times) {
        std::tm want{};
        ASSERT_NE(::gmtime_r(&t, &want), nullptr) << t;
        const std::tm got = platform::utcTime(t);
        const auto fields = [](const std::tm& tm) {
            return std::array{tm.tm_year, tm.tm_mon, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
        };
        ASSERT_EQ(fields(got), fields(want)) << "at " << t;
    }
}

TEST(Buffer, KeepsItsBytesWhileGrowing) {
    platform::Buffer buffer;
    std::string expected;
    for (int round = 0; round < 12; ++round) {
        ASSERT_EQ(buffer.reserve(5000 << round), 0);
        const auto room = buffer.spare();
        ASSERT_GE(room.size(), 5000U << round);
        for (std::size_t i = 0; i < 5000U << round; ++i) {
            room[i] = static_cast<char>('a' + (i + round) % 26);
        }
        expected.append(room.data(), 5000U << round);
        buffer.commit(5000U << round);
    }
    EXPECT_EQ(buffer.size(), expected.size());
    EXPECT_TRUE(buffer.view() == expected);
    platform::Buffer moved = std::move(buffer);
    EXPECT_TRUE(moved.view() == expected);
    EXPECT_EQ(buffer.size(), 0U);  // NOLINT(bugprone-use-after-move): what a move leaves behind is the point
}

// The size arithmetic holds whatever the width of size_t and the page size:
// every target runs these, a 32-bit one is where a cut or a wrap would show,
// and one of 64 KiB pages where a fixed page size would: so the page is the
// kernel's own, not the layer's answer.
using platform::Buffer;
constexpr std::size_t most = Buffer::maxSize;
const std::size_t page = ::getauxval(AT_PAGESZ);

TEST(SizeHint, IsZeroBeforeAnyCastWhereNoBufferHolds) {
    // Where size_t is narrower than a file's size (32-bit targets), 2^32 + 100,
    // which a cast to size_t would make 100; elsewhere the largest size.
    constexpr std::uintmax_t cutSmall =
        sizeof(std::size_t) < sizeof(std::uintmax_t) ? std::uintmax_t{SIZE_MAX} + 101 : UINTMAX_MAX;
    const struct {
        std::uintmax_t reported;
        std::size_t hint;
    } cases[] = {
        {0, 1},        {100, 101},       {most - 1, most}, {most, 0}, {2 * std::uintmax_t{most} + 100, 0},
        {cutSmall, 0}, {UINTMAX_MAX, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::sizeHint(c.reported), c.hint) << "reported " << c.reported;
    }
}

TEST(CapacityFor, IsWholePagesOrZeroAndNoGuardWraps) {
    const struct {
        std::size_t size;
        std::size_t n;
        std::size_t capacity;
    } cases[] = {
        {0, 1, page},     {1, page, 2 * page},        {page, 0, page}, {most - 1, 1, most}, {most, 0, most},
        {0, most, most},  {most - page + 1, page, 0}, {most, 1, 0},    {1, most, 0},        {most + 1, 0, 0},
        {SIZE_MAX, 2, 0},  // size + n wraps to 1
        {2, SIZE_MAX, 0},
    };
    ASSERT_EQ(most % page, 0U) << "the most a buffer holds is not whole pages of " << page << " bytes";
    for (const auto& c : cases) {
        EXPECT_EQ(Buffer::capacityFor(c.size, c.n), c.capacity) << c.size << " bytes and " << c.n << " more";
    }
}

TEST(Doubled, StopsAtTheMost) {
    const std::size_t half = most / 2 / page * page;  // the largest capacity that doubles whole
    const struct {
        std::size_t capacity;
        std::size_t doubled;
    } cases[] = {
        {page, 2 * page}, {half, 2 * half}, {half + page, most}, {most - page, most}, {most, most},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Buffer::doubled(c.capacity), c.doubled) << "capacity " << c.capacity;
    }
}

// printAndClose lends its bytes to a pipe, so it takes only bytes kept until
// the process ends, which Buffer::release alone makes: a string, or a view of
// bytes its caller may change, does not compile. Here, not in those headers:
// the rules name std::string, which the program never includes.
using PrintAndClose = decltype(&platform::printAndClose);
static_assert(std::is_invocable_v<PrintAndClose, platform::KeptText>);
static_assert(!std::is_invocable_v<PrintAndClose, std::string>);
static_assert(!std::is_invocable_v<PrintAndClose, std::string_view>);
static_assert(!std::is_constructible_v<platform::KeptText, std::string_view>);

// The program lends only the bytes Buffer::release keeps; bytes given to
// writeAll as a view are copied, even into a pipe, so the caller may change
// them at once. A lent string would show the change to the pipe's reader.
TEST(WriteAll, CopiesAViewIntoAPipe) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    std::string bytes(platform::lendAtLeast * 4, 'a');  // past the least that is lent
    ASSERT_GE(::fcntl(ends[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(bytes.size()));
    const int result = platform::writeAll(ends[1], bytes);
    std::fill(bytes.begin(), bytes.end(), 'b');
    ::close(ends[1]);
    std::string got(bytes.size() + 1, '\0');
    std::size_t n = 0;
    for (ssize_t r = 0; (r = ::read(ends[0], got.data() + n, got.size() - n)) > 0;) {
        n += static_cast<std::size_t>(r);
    }
    ::close(ends[0]);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(n, bytes.size());
    EXPECT_EQ(std::count(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), 'a'),
              static_cast<std::ptrdiff_t>(bytes.size()))
        << "bytes changed after the call reached the pipe";
}

// A failed check is told as the runtime tells it, on standard error, and the
// process aborts (leaving no core file). An emulator may tell of the abort
// after the line.
void failACheck() {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::__glibcxx_assert_fail("/usr/include/c++/12/bits/stl_vector.h", 1123,
                               "std::vector<_Tp, _Alloc>::reference std::vector<_Tp, _Alloc>::operator[](size_type) "
                               "[with _Tp = int]",
                               "__n < this->size()");
}

TEST(FailedCheckDeathTest, IsToldAsTheRuntimeTellsItAndAborts) {
    EXPECT_EXIT(failACheck(), testing::KilledBySignal(SIGABRT),
                "^/usr/include/c\\+\\+/12/bits/stl_vector\\.h:1123: std::vector<_Tp, _Alloc>::reference "
                "std::vector<_Tp, _Alloc>::operator\\[\\]\\(size_type\\) \\[with _Tp = int\\]: Assertion "
                "'__n < this->size\\(\\)' failed\\.\n");
}

}  // namespace
