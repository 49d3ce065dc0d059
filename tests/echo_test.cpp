// The bytes of input.txt come out on standard output exactly as they are.

#include "child.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::expect;
using test::Options;
using test::TempDir;

struct Content {
    const char* name;
    std::string bytes;
    timespec modified{0, UTIME_OMIT};  // input.txt's time of last change; by default the time it was written
};

class Contents : public testing::TestWithParam<Content> {};

TEST_P(Contents, ComeOutByteForByte) {
    const auto& c = GetParam();
    TempDir dir;
    const auto input = dir.write("input.txt", c.bytes);
    const timespec times[2] = {{0, UTIME_OMIT}, c.modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, input.c_str(), times, 0), 0);
    expect(test::run({.cwd = dir.path()}), {.out = c.bytes});
}

using namespace std::string_literals;

// 2040-01-01 00:00:00 UTC: past what a 32-bit time_t holds, where stat
// fails with EOVERFLOW unless time is 64 bits wide.
constexpr timespec in2040{2208988800, 0};

INSTANTIATE_TEST_SUITE_P(Echo, Contents,
                         testing::Values(Content{"Empty", ""}, Content{"NoFinalNewline", "last line\nno newline"},
                                         Content{"NulBytes", "\0a\0\0b\0"s},
                                         Content{"InvalidUtf8", "\xff\xfe\xc3\x28 \xed\xa0\x80\n"},
                                         Content{"CrLf", "one\r\ntwo\r\n\r\n"},
                                         Content{"ByteOrderMark", "\xef\xbb\xbfhello\n"},
                                         Content{"DatedAfter2038", "written in 2040\n", in2040}),
                         testing::PrintToStringParamName());

// Where the bytes are taken from: input.txt in the working directory, and
// nothing else decides it.
TEST(Source, ArgumentsChangeNothing) {
    TempDir dir;
    dir.write("input.txt", "the input\n");
    dir.write("other.txt", "another file\n");
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"other.txt"}, {"--help"}, {"-", "-n", "input.txt"}, {"/nonexistent", ""}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect(test::run({.cwd = dir.path(), .args = args}), {.out = "the input\n"});
    }
}

TEST(Source, WorkingDirectoryNotTheProgramsOwn) {
    TempDir dir;
    const auto exe = dir.path() / "bin" / "input-echo";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(test::program(), exe);
    dir.write("bin/input.txt", "beside the program\n");
    dir.write("work/input.txt", "in the working directory\n");
    std::filesystem::create_directories(dir.path() / "empty");

    expect(test::run({.cwd = dir.path() / "work", .exe = exe}), {.out = "in the working directory\n"});

    expect(test::run({.cwd = dir.path() / "empty", .exe = exe}),
           test::failsWith("open input.txt: no such file or directory"));
}

TEST(Source, SymbolicLinkIsFollowed) {
    TempDir dir;
    dir.write("data/target", "pointed to\n");
    std::filesystem::create_directories(dir.path() / "work");
    std::filesystem::create_symlink("../data/target", dir.path() / "work" / "input.txt");
    expect(test::run({.cwd = dir.path() / "work"}), {.out = "pointed to\n"});
}

// /proc/self/environ reports size 0; an environment of several hundred KiB
// holds more than any first guess at a buffer.
TEST(Source, FileReportingSizeZeroIsReadWhole) {
    TempDir dir;
    std::filesystem::create_symlink("/proc/self/environ", dir.path() / "input.txt");
    Options o{.cwd = dir.path()};
    std::string expected;
    for (int i = 0; i < 5; ++i) {
        o.env.push_back("VAR" + std::to_string(i) + "=" + test::randomBytes(100000, i + 7));
        for (auto& c : o.env.back()) {
            if (c == '\0') {
                c = 'x';
            }
        }
    }
    for (const auto& e : o.env) {
        expected += e + '\0';
    }
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/environ", &st), 0);
    ASSERT_EQ(st.st_size, 0);
    expect(test::run(o), {.out = expected});
}

// A FIFO as input.txt: the first half is held back, not written, until the
// writer closes its end.
TEST(Source, NothingIsWrittenBeforeEndOfInput) {
    TempDir dir;
    const auto fifo = dir.path() / "input.txt";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::Child child({.cwd = dir.path()});
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string first = test::randomBytes(200000, 3);
    const std::string second = "and the rest\n";
    ASSERT_EQ(::write(writer, first.data(), first.size()), static_cast<ssize_t>(first.size()));

    pollfd p{child.outFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "output began before end of input";

    ASSERT_EQ(::write(writer, second.data(), second.size()), static_cast<ssize_t>(second.size()));
    ::close(writer);
    expect(child.finish(), {.out = first + second});
}

// The input's descriptor is closed before anything is written, whether the
// input comes out or its read fails: in the trace, the close of the
// descriptor input.txt was opened on comes before the first output call.
struct Closing {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    const char* firstOutput;
    test::Expected want;
};

const std::string lent = test::randomBytes(1 << 20, 10);

class InputDescriptor : public testing::TestWithParam<Closing> {};

TEST_P(InputDescriptor, IsClosedBeforeTheFirstOutput) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    const auto [got, trace] = test::runTraced({.cwd = dir.path()}, {"-e", "trace=?open,openat,close,write,vmsplice"});
    expect(got, c.want);
    const auto calls = test::lines(trace);
    const auto starting = [](const std::string& prefix) {
        return [prefix](const std::string& line) { return line.starts_with(prefix); };
    };
    // musl opens with open where the system has it (x86-64), glibc with openat.
    const auto opened = std::find_if(calls.begin(), calls.end(), [&](const std::string& line) {
        return starting("openat(AT_FDCWD, \"input.txt\",")(line) || starting("open(\"input.txt\",")(line);
    });
    ASSERT_NE(opened, calls.end()) << trace;
    const std::string fd = opened->substr(opened->rfind("= ") + 2);
    const auto closed = std::find_if(opened, calls.end(), starting("close(" + fd + ")"));
    const auto output = std::find_if(calls.begin(), calls.end(), starting(c.firstOutput));
    ASSERT_NE(output, calls.end()) << trace;
    EXPECT_LT(closed - calls.begin(), output - calls.begin())
        << "input.txt's descriptor " << fd << " is closed after the first " << c.firstOutput << "call, or never:\n"
        << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Source, InputDescriptor,
    testing::Values(
        Closing{"Written",
                [](const TempDir& d) { d.write("input.txt", "some input\n"); },
                "write(1, ",
                {.out = "some input\n"}},
        Closing{"LentToThePipe", [](const TempDir& d) { d.write("input.txt", lent); }, "vmsplice(1, ", {.out = lent}},
        Closing{"ReadFailed", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "input.txt"); },
                "write(2, ", test::failsWith("read input.txt: is a directory")}),
    testing::PrintToStringParamName());

}  // namespace
