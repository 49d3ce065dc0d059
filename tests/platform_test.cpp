// The platform layer, where a fault is plainer to see than end to end.

#include "platform/buffer.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "platform/writeAll.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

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
        {{"write", "/dev/stdout", 4242}, "write /dev/stdout: unknown error 4242"},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(c.err);
        EXPECT_EQ(c.err.text().view(), c.text);
    }
    EXPECT_FALSE(Error{});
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
}

TEST(WriteLoop, ResumesAfterShortWritesAndWaitsWhenFull) {
    // A non-blocking socket with a small buffer takes a few KiB per call and
    // answers EAGAIN in between.
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    const int small = 4096;
    ASSERT_EQ(::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(::fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
    std::string bytes(1 << 20, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 7 + i / 251);
    }
    std::string got;
    std::thread reader([&] {
        char chunk[3000];
        for (ssize_t n = 0; (n = ::read(ends[1], chunk, sizeof chunk)) > 0;) {
            got.append(chunk, static_cast<std::size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    });
    const int result = platform::writeAll(ends[0], bytes);
    ::close(ends[0]);
    reader.join();
    ::close(ends[1]);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(got.size(), bytes.size());
    EXPECT_TRUE(got == bytes);
}

TEST(WriteLoop, ReportsTheFailingWritesErrno) {
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    EXPECT_EQ(platform::writeAll(full, "x"), ENOSPC);
    ::close(full);
    EXPECT_EQ(platform::writeAll(-1, "x"), EBADF);
    EXPECT_EQ(platform::writeAll(-1, ""), 0) << "nothing to write, so no call to fail";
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

}  // namespace
