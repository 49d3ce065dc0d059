// The bytes of input.txt come out on standard output exactly as they are.

#include "platform/writeAll.hpp"
#include "support/child.hpp"
#include "support/expect.hpp"
#include "support/failingFsMount.hpp"
#include "support/fd.hpp"
#include "support/needs.hpp"
#include "support/randomBytes.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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
    const auto exe = dir.copyOfProgram("bin/input-echo");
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
    test::Child child({.cwd = dir.path(), .deadline = std::chrono::seconds(60)});
    test::Fd writer = child.openToWrite(fifo);
    ASSERT_GE(writer.get(), 0) << "input.txt was never opened: " << child.finish().describe();
    const std::string first = test::randomBytes(200000, 3);
    const std::string second = "and the rest\n";
    ASSERT_TRUE(child.feed(writer.get(), first)) << child.finish().describe();

    pollfd p{child.outFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "output began before end of input";

    ASSERT_TRUE(child.feed(writer.get(), second)) << child.finish().describe();
    writer.reset();
    expect(child.finish(), {.out = first + second});
}

// A file system may report a size that the file does not hold; end of file
// decides. A size no buffer can be had for is only a hint, also where the
// address space is limited.
struct Limit {
    const char* name;
    std::optional<rlim_t> addressSpace;
};

class FarLargerSizeReported : public test::NeedsFuse<testing::TestWithParam<Limit>> {};

TEST_P(FarLargerSizeReported, IsReadToEndOfFile) {
    const auto& c = GetParam();
    if (const auto why = test::addressSpaceLimitUntestable(); c.addressSpace && !why.empty()) {
        GTEST_SKIP() << why;
    }
    TempDir dir;
    const auto mount = dir.path() / "mnt";
    std::filesystem::create_directory(mount);
    constexpr std::uint64_t reported = std::uint64_t{1} << 50;
    const test::FailingFs fs(mount, {"size=" + std::to_string(reported)});
    dir.write("mnt/input.txt", "abc");
    ASSERT_EQ(std::filesystem::file_size(mount / "input.txt"), reported);
    expect(test::run({.cwd = mount, .addressSpace = c.addressSpace}), {.out = "abc"});
}

INSTANTIATE_TEST_SUITE_P(SourceFuse, FarLargerSizeReported,
                         testing::Values(Limit{"WithNoLimit", {}}, Limit{"UnderRlimitAs", 256 << 20}),
                         testing::PrintToStringParamName());

// The input's descriptor is closed before anything is written, whether the
// input comes out or its read fails: in the trace, the close of the
// descriptor input.txt was opened on comes before the first output call.
struct Closing {
    const char* name;
    std::function<void(const TempDir&)> arrange;
    const char* firstOutput;  // the call
    const char* onto;         // and its descriptor, as its arguments start
    test::Expected want;
};

const std::string lent = test::randomBytes(platform::lendAtLeast * 16, 10);

class InputDescriptor : public test::NeedsStrace<testing::TestWithParam<Closing>> {};

TEST_P(InputDescriptor, IsClosedBeforeTheFirstOutput) {
    const auto& c = GetParam();
    TempDir dir;
    c.arrange(dir);
    const auto [got, trace] =
        test::runTraced({.cwd = dir.path()}, {"-e", "trace=" + test::straceNames("openat") + ",close,write,vmsplice"});
    expect(got, c.want);
    const auto& calls = trace.calls;
    const auto opened = std::find_if(calls.begin(), calls.end(), [](const test::Call& call) {
        return call.is("openat", "AT_FDCWD, \"input.txt\",");
    });
    ASSERT_NE(opened, calls.end()) << trace.text;
    const std::string fd = opened->result;
    const auto closed =
        std::find_if(opened, calls.end(), [&](const test::Call& call) { return call.is("close") && call.args == fd; });
    const auto first = std::find_if(calls.begin(), calls.end(),
                                    [&](const test::Call& call) { return call.is(c.firstOutput, c.onto); });
    ASSERT_NE(first, calls.end()) << trace.text;
    EXPECT_LT(closed - calls.begin(), first - calls.begin())
        << "input.txt's descriptor " << fd << " is closed after the first " << c.firstOutput << " call, or never:\n"
        << trace.text;
}

INSTANTIATE_TEST_SUITE_P(
    SourceStrace, InputDescriptor,
    testing::Values(
        Closing{"Written",
                [](const TempDir& d) { d.write("input.txt", "some input\n"); },
                "write",
                "1,",
                {.out = "some input\n"}},
        Closing{"LentToThePipe", [](const TempDir& d) { d.write("input.txt", lent); }, "vmsplice", "1,", {.out = lent}},
        Closing{"ReadFailed", [](const TempDir& d) { std::filesystem::create_directory(d.path() / "input.txt"); },
                "write", "2,", test::failsWith("read input.txt: is a directory")}),
    testing::PrintToStringParamName());

}  // namespace
