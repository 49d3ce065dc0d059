// The write loop lending bytes to a pipe while the reader keeps up, falls
// behind, or stops: every byte arrives once, in order.

#include "platform/writeAll.hpp"
#include "platform/buffer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Each 8-byte word holds its own offset, so a lost or repeated piece shows
// where it happened. Kept, as the program's input is, so that it may be lent.
platform::Kept pattern() {
    static const platform::Kept bytes = [] {
        constexpr std::size_t size = (std::size_t{8} << 20) + 11;
        platform::Buffer buffer;
        if (buffer.reserve(size) != 0) {
            std::abort();
        }
        const auto room = buffer.spare();
        for (std::uint64_t at = 0; at < size; at += 8) {
            std::memcpy(room.data() + at, &at, std::min<std::size_t>(8, size - at));
        }
        buffer.commit(size);
        return std::move(buffer).release();
    }();
    return bytes;
}

// Where two byte strings first differ, for a message that fits on a screen.
std::string difference(std::string_view got, std::string_view want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        ++at;
    }
    if (at == got.size() && at == want.size()) {
        return "";
    }
    return "got " + std::to_string(got.size()) + " bytes of " + std::to_string(want.size()) +
           ", first difference at byte " + std::to_string(at);
}

struct Reader {
    const char* name;
    std::size_t chunk;       // bytes asked for in each read
    microseconds pause;      // after each read
    int stopEvery;           // reads between stops (0: never stops)
    milliseconds stop;       // how long each stop lasts
    bool parentNonBlocking;  // the write end set O_NONBLOCK, as a parent may leave it
};

void PrintTo(const Reader& r, std::ostream* os) {
    *os << r.name;
}

class LendToPipe : public testing::TestWithParam<Reader> {};

TEST_P(LendToPipe, EveryByteArrivesOnceInOrder) {
    const Reader& r = GetParam();
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    if (r.parentNonBlocking) {
        ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    }
    std::string got;
    std::thread reader([&] {
        std::vector<char> chunk(r.chunk);
        // Starting late fills the pipe before the first read.
        std::this_thread::sleep_for(milliseconds(20));
        for (int reads = 1;; ++reads) {
            const ssize_t n = ::read(ends[0], chunk.data(), chunk.size());
            if (n <= 0) {
                break;
            }
            got.append(chunk.data(), static_cast<std::size_t>(n));
            std::this_thread::sleep_for(r.pause);
            if (r.stopEvery != 0 && reads % r.stopEvery == 0) {
                std::this_thread::sleep_for(r.stop);
            }
        }
    });
    const int result = platform::writeAll(ends[1], pattern());
    ::close(ends[1]);
    reader.join();
    ::close(ends[0]);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(difference(got, pattern().view()), "");
}

INSTANTIATE_TEST_SUITE_P(
    WriteLoop, LendToPipe,
    testing::Values(Reader{"KeepsUp", 128 << 10, microseconds(0), 0, milliseconds(0), false},
                    Reader{"FallsBehind", 16 << 10, microseconds(100), 0, milliseconds(0), false},
                    Reader{"StopsAndResumes", 64 << 10, microseconds(0), 16, milliseconds(15), false},
                    Reader{"SmallReadsThenStops", 4 << 10, microseconds(20), 200, milliseconds(10), false},
                    Reader{"FallsBehindOnNonBlockingPipe", 16 << 10, microseconds(100), 0, milliseconds(0), true},
                    Reader{"StopsAndResumesOnNonBlockingPipe", 64 << 10, microseconds(0), 16, milliseconds(15), true}),
    testing::PrintToStringParamName());

}  // namespace
