/*
 * Compares a finished run with what a test expects and reports differences as GoogleTest failures.
 * expect() checks the deadline, the ending and standard output, then hands standard error to
 * expectLine(). A mismatch in one does not stop the others, so a single run can report several.
 */
#include "expect.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>

namespace test {

namespace {

constexpr std::size_t stampLength = 20;  // "YYYY/MM/DD HH:MM:SS "

std::string stamp(std::time_t t, int offsetMinutes) {
    // Shifting the time and formatting it as UTC keeps the test process's own zone out: an offset
    // of 330 adds 19800 s, so 00:00:00 becomes 05:30:00.
    const std::time_t shifted = t + offsetMinutes * 60L;
    std::tm tm{};
    ::gmtime_r(&shifted, &tm);
    char text[32];
    if (std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm) == 0) {
        return "(no time)";
    }
    return text;
}

// Standard error holds `want.message` stamped as Expected says, or nothing
// when the message is empty.
void expectLine(const Outcome& got, const Expected& want) {
    if (want.message.empty()) {
        EXPECT_EQ(got.err, "");
        return;
    }
    // Leaves the function on a mismatch, since substr() below throws on text shorter than the
    // stamp.
    ASSERT_EQ(got.err.size(), stampLength + want.message.size() + 1) << got.err;
    EXPECT_EQ(got.err.substr(stampLength), want.message + "\n");
    bool matched = false;
    // Both ends are included: a run from second 100 to 102 tries three stamps.
    for (std::time_t t = got.started; t <= got.ended && !matched; ++t) {
        matched = got.err.compare(0, stampLength, stamp(t, want.offsetMinutes)) == 0;
    }
    EXPECT_TRUE(matched) << "stamp " << got.err.substr(0, stampLength) << "is not local time at offset "
                         << want.offsetMinutes << " min between " << stamp(got.started, want.offsetMinutes) << "and "
                         << stamp(got.ended, want.offsetMinutes);
}

}  // namespace

void expect(const Outcome& got, const Expected& want) {
    EXPECT_FALSE(got.overran) << "killed at the deadline: " << got.describe();
    EXPECT_EQ(got.end, want.end) << got.describe();
    if (got.outSeen) {
        EXPECT_EQ(got.out.size(), want.out.size()) << "bytes on standard output";
        // Where one output is a prefix of the other, the offset is the shorter one's length.
        const auto first = std::mismatch(got.out.begin(), got.out.end(), want.out.begin(), want.out.end()).first;
        EXPECT_TRUE(got.out == want.out) << "standard output differs from the expected bytes at offset "
                                         << first - got.out.begin();
    } else {
        EXPECT_EQ(want.out, "") << "the row expects bytes on a standard output that can't be read back";
    }
    expectLine(got, want);
}

Expected failsWith(std::string message, std::string out) {
    return {.out = std::move(out), .message = std::move(message), .end = exits(1)};
}

}  // namespace test
