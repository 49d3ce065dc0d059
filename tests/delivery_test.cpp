// Every byte of the input arrives once, in order, whatever standard output is
// and however it is read: a pipe (the bytes lent with vmsplice), a socket
// (written with write(2)) or a file, left blocking or made non-blocking by the
// parent, read by a reader that keeps up, falls behind or stops and resumes.
// An input past 2^31 bytes holds the size arithmetic to sizes, counts and
// offsets past 31 bits; a 32-bit target can't hold it, and says so cleanly.

#include "platform/buffer.hpp"
#include "platform/callLimits.hpp"
#include "support/child.hpp"
#include "support/describe.hpp"
#include "support/expect.hpp"
#include "support/fd.hpp"
#include "support/loopFs.hpp"
#include "support/needs.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using test::Stream;

// The input: each 8-byte word holds its own offset, so a lost, repeated or
// misplaced piece shows where. A large input is that pattern only in windows,
// at its ends and around 2^31 and the most one call moves, over the zeros of
// a sparse file: neither the file nor the test holds all of it.
struct Span {
    std::uint64_t begin;
    std::uint64_t end;
};

constexpr std::uint64_t twoGiB = std::uint64_t{1} << 31;

std::vector<Span> windows(std::uint64_t size) {
    constexpr std::uint64_t around = 4 << 20;
    std::vector<Span> spans;
    for (Span s : {Span{0, around}, Span{platform::maxPerCall - around, twoGiB + around},
                   Span{size - std::min(size, around), size}}) {
        s.end = std::min(s.end, size);
        if (s.begin >= s.end) {
            continue;
        }
        if (!spans.empty() && s.begin <= spans.back().end) {
            spans.back().end = std::max(spans.back().end, s.end);
        } else {
            spans.push_back(s);
        }
    }
    return spans;
}

char patternAt(std::uint64_t at) {
    return static_cast<char>((at - at % 8) >> (8 * (at % 8)));
}

// input.txt in the folder `folder` of `dir`.
void writeInput(const test::TempDir& dir, const std::string& folder, std::uint64_t size) {
    const auto path = dir.sparse(folder + "/input.txt", size);
    const test::Fd fd{::open(path.c_str(), O_WRONLY | O_CLOEXEC)};
    ASSERT_GE(fd.get(), 0) << path;
    std::vector<char> chunk(1 << 20);
    for (const auto& w : windows(size)) {
        for (std::uint64_t at = w.begin; at < w.end; at += chunk.size()) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), w.end - at));
            for (std::size_t i = 0; i < n; ++i) {
                chunk[i] = patternAt(at + i);
            }
            ASSERT_EQ(::pwrite(fd.get(), chunk.data(), n, static_cast<off_t>(at)), static_cast<ssize_t>(n));
        }
    }
}

// The output checked against the input as it arrives.
class Received {
public:
    explicit Received(std::uint64_t size) : windows_(windows(size)) {}

    void take(std::string_view piece) {
        for (std::size_t i = 0; i < piece.size() && !wrong_;) {
            const std::uint64_t at = at_ + i;
            const auto w = std::find_if(windows_.begin(), windows_.end(), [&](const Span& s) { return at < s.end; });
            const bool inWindow = w != windows_.end() && at >= w->begin;
            const std::uint64_t until = w == windows_.end() ? UINT64_MAX : inWindow ? w->end : w->begin;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - i, until - at));
            const auto off = inWindow ? firstOffPattern(piece.substr(i, n), at) : firstNonZero(piece.substr(i, n));
            if (off) {
                wrong_ = at + *off;
            }
            i += n;
        }
        at_ += piece.size();
    }

    [[nodiscard]] std::uint64_t size() const { return at_; }
    // The offset of the first byte that is not the input's.
    [[nodiscard]] const std::optional<std::uint64_t>& wrong() const { return wrong_; }

private:
    static std::optional<std::size_t> firstOffPattern(std::string_view bytes, std::uint64_t at) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (bytes[i] != patternAt(at + i)) {
                return i;
            }
        }
        return {};
    }

    static std::optional<std::size_t> firstNonZero(std::string_view bytes) {
        static const std::array<char, 1 << 16> zeros{};
        for (std::size_t i = 0; i < bytes.size(); i += zeros.size()) {
            const std::size_t n = std::min(zeros.size(), bytes.size() - i);
            if (std::memcmp(bytes.data() + i, zeros.data(), n) != 0) {
                return i + bytes.substr(i, n).find_first_not_of('\0');
            }
        }
        return {};
    }

    std::vector<Span> windows_;
    std::uint64_t at_ = 0;
    std::optional<std::uint64_t> wrong_;
};

struct Reader {
    std::size_t readSize;
    milliseconds late{};   // before the first read, so that the output meets a full stream
    microseconds pause{};  // after each read
    int stopEvery = 0;     // reads between stops; 0: never stops
    milliseconds stop{};   // how long each stop lasts
};

const Reader keepsUp{.readSize = 1 << 20};
const Reader fallsBehind{.readSize = 16 << 10, .late = milliseconds(20), .pause = microseconds(100)};
const Reader stopsAndResumes{.readSize = 64 << 10, .late = milliseconds(20), .stopEvery = 16, .stop = milliseconds(15)};
const Reader smallReadsThenStops{.readSize = 4 << 10,
                                 .late = milliseconds(20),
                                 .pause = microseconds(20),
                                 .stopEvery = 200,
                                 .stop = milliseconds(10)};

// What arrives: how many of the input's bytes, and what the run gives besides.
struct Arrival {
    std::uint64_t bytes;
    test::Expected rest{};
};

Arrival whole(std::uint64_t size) {
    return {size};
}

constexpr std::uint64_t mebibytes = (8 << 20) + 11;
constexpr std::uint64_t pastTwoGiB = twoGiB + (3 << 20) + 5;
// Where no buffer holds it (a 32-bit target), nothing arrives and the program says why.
const Arrival pastTwoGiBArrives = pastTwoGiB < platform::Buffer::maxSize
                                      ? whole(pastTwoGiB)
                                      : Arrival{0, test::failsWith(test::failureText("read input.txt", ENOMEM))};

struct Delivery {
    std::string name;
    Stream out;
    Reader reader;
    std::uint64_t size = mebibytes;  // of the input
    Arrival want = whole(size);
};

// Runs `c` with input.txt in the folder `at` of `dir`.
void expectEveryByte(const Delivery& c, const test::TempDir& dir, const std::string& at) {
    writeInput(dir, at, c.size);
    test::Child child({.cwd = dir.path() / at, .out = c.out});
    std::this_thread::sleep_for(c.reader.late);
    Received got(c.size);
    int reads = 0;
    const auto outcome = child.finish(
        [&](std::string_view piece) {
            got.take(piece);
            std::this_thread::sleep_for(c.reader.pause);
            if (++reads == c.reader.stopEvery) {
                reads = 0;
                std::this_thread::sleep_for(c.reader.stop);
            }
        },
        c.reader.readSize);
    test::expect(outcome, c.want.rest);
    EXPECT_EQ(got.size(), c.want.bytes) << "bytes on standard output";
    EXPECT_FALSE(got.wrong()) << "standard output differs from the input at byte " << *got.wrong();
}

class Deliveries : public testing::TestWithParam<Delivery> {};

TEST_P(Deliveries, EveryByteArrivesOnceInOrder) {
    const auto& c = GetParam();
    if (c.want.bytes > twoGiB) {
        if (const auto why = test::memoryMissing(c.want.bytes); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const test::TempDir dir;
    expectEveryByte(c, dir, ".");
}

// The same, from a snapshot of input.txt that goes out in place of a copy in
// memory: the whole input arrives, on every target, with no buffer to hold it.
class DeliveriesFromASnapshot : public test::NeedsMount<testing::TestWithParam<std::tuple<test::FsType, Delivery>>> {};

TEST_P(DeliveriesFromASnapshot, EveryByteArrivesOnceInOrder) {
    const auto& [type, c] = GetParam();
    const test::TempDir dir;
    const test::LoopFs fs(dir, type);
    if (!fs.refused().empty()) {
        GTEST_SKIP() << fs.refused();
    }
    expectEveryByte(c, dir, fs.path().filename());
}

constexpr auto nonBlocking = Stream::Mode::nonBlocking;

// Every kind of output, and past 2 GiB `pastTwoGiB` names them so as to be
// labelled memory (tests/CMakeLists.txt); a snapshot past 2 GiB is held by the
// file system, not in memory, and arrives whole on every target.
std::vector<Delivery> deliveries(const std::string& pastTwoGiBName, const Arrival& pastTwoGiBWant) {
    return {
        Delivery{.name = "PipeKeepsUp", .out = Stream::pipe(), .reader = keepsUp},
        Delivery{.name = "PipeFallsBehind", .out = Stream::pipe(), .reader = fallsBehind},
        Delivery{.name = "PipeStopsAndResumes", .out = Stream::pipe(), .reader = stopsAndResumes},
        Delivery{.name = "PipeSmallReadsThenStops", .out = Stream::pipe(), .reader = smallReadsThenStops},
        Delivery{.name = "NonBlockingPipeFallsBehind", .out = Stream::pipe(nonBlocking), .reader = fallsBehind},
        Delivery{.name = "NonBlockingPipeStopsAndResumes", .out = Stream::pipe(nonBlocking), .reader = stopsAndResumes},
        Delivery{.name = "SocketKeepsUp", .out = Stream::socket(), .reader = keepsUp},
        Delivery{.name = "SocketStopsAndResumes", .out = Stream::socket(), .reader = stopsAndResumes},
        Delivery{.name = "NonBlockingSocketFallsBehind", .out = Stream::socket(nonBlocking), .reader = fallsBehind},
        Delivery{.name = "TerminalKeepsUp", .out = Stream::terminal(), .reader = keepsUp},
        Delivery{.name = "NonBlockingTerminalStopsAndResumes",
                 .out = Stream::terminal(nonBlocking),
                 .reader = stopsAndResumes},
        Delivery{.name = "File", .out = Stream::file(), .reader = keepsUp},
        Delivery{.name = "Pipe" + pastTwoGiBName,
                 .out = Stream::pipe(),
                 .reader = keepsUp,
                 .size = pastTwoGiB,
                 .want = pastTwoGiBWant},
        Delivery{.name = "Socket" + pastTwoGiBName,
                 .out = Stream::socket(),
                 .reader = keepsUp,
                 .size = pastTwoGiB,
                 .want = pastTwoGiBWant},
    };
}

INSTANTIATE_TEST_SUITE_P(Output, Deliveries, testing::ValuesIn(deliveries("PastTwoGiB", pastTwoGiBArrives)),
                         testing::PrintToStringParamName());
INSTANTIATE_TEST_SUITE_P(OutputMount, DeliveriesFromASnapshot,
                         testing::Combine(testing::Values(test::FsType::xfs, test::FsType::btrfs),
                                          testing::ValuesIn(deliveries("OverTwoGiB", whole(pastTwoGiB)))),
                         test::onEach);

}  // namespace
