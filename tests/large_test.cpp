// An input past the 2 GiB that one read or write call can move.

#include "child.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Mark {
    std::uint64_t offset;
    std::string bytes;
};

// A pipe takes the output by reference, a socket by copy through write(2).
class Large : public testing::TestWithParam<test::Sink> {};

TEST_P(Large, InputPastTwoGibibytesComesOutWhole) {
    constexpr std::uint64_t twoGiB = 1ULL << 31;
    constexpr std::uint64_t size = twoGiB + (3 << 20) + 5;
    const std::vector<Mark> marks{{0, "first bytes"},
                                  {0x7ffff000 - 4, "<one call's worth>"},
                                  {twoGiB - 6, "<2 GiB line>"},
                                  {size - 9, "last\x01\x02\x03\x04\n"}};
    test::TempDir dir;
    const auto input = dir.path() / "input.txt";
    {
        std::ofstream file(input, std::ios::binary);
        for (const auto& m : marks) {
            file.seekp(static_cast<std::streamoff>(m.offset));
            file.write(m.bytes.data(), static_cast<std::streamsize>(m.bytes.size()));
        }
        ASSERT_TRUE(file.good());
    }
    ASSERT_EQ(std::filesystem::file_size(input), size);

    // The file is sparse: each piece of output is checked against zeros with
    // the marks laid over them, so the test holds no copy of its own.
    std::uint64_t offset = 0;
    std::uint64_t wrong = 0;
    std::vector<char> expected;
    test::Child child({.cwd = dir.path(), .out = GetParam().stream});
    const auto outcome = child.finish([&](std::string_view got) {
        expected.assign(got.size(), '\0');
        for (const auto& m : marks) {
            for (std::size_t i = 0; i < m.bytes.size(); ++i) {
                if (m.offset + i >= offset && m.offset + i < offset + got.size()) {
                    expected[m.offset + i - offset] = m.bytes[i];
                }
            }
        }
        if (std::memcmp(expected.data(), got.data(), got.size()) != 0 && wrong++ == 0) {
            ADD_FAILURE() << "output differs from the input in the piece at offset " << offset;
        }
        offset += got.size();
    });
    EXPECT_EQ(outcome.end, test::exits(0)) << outcome.describe();
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(offset, size);
    EXPECT_EQ(wrong, 0U);
}

INSTANTIATE_TEST_SUITE_P(Output, Large,
                         testing::Values(test::Sink{"ToPipe", test::Stream::pipe},
                                         test::Sink{"ToSocket", test::Stream::socket}),
                         testing::PrintToStringParamName());

}  // namespace
