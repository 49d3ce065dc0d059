#include "platform/fatal.hpp"

#include "platform/localTime.hpp"
#include "platform/writeAll.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>

#include <unistd.h>

namespace platform {

namespace {

// `value`, never negative here, in decimal and zero-padded to `width` digits.
void appendNumber(Message& to, int value, int width) noexcept {
    std::array<char, 16> digits{};
    const auto [end, ec] = std::to_chars(digits.begin(), digits.end(), value);
    const auto length = static_cast<int>(end - digits.data());
    for (int i = length; i < width; ++i) {
        to.append("0");
    }
    to.append({digits.data(), static_cast<std::size_t>(length)});
}

}  // namespace

Message logLine(const std::tm& when, std::string_view message) noexcept {
    Message line;
    appendNumber(line, 1900 + when.tm_year, 4);
    line.append("/");
    appendNumber(line, 1 + when.tm_mon, 2);
    line.append("/");
    appendNumber(line, when.tm_mday, 2);
    line.append(" ");
    appendNumber(line, when.tm_hour, 2);
    line.append(":");
    appendNumber(line, when.tm_min, 2);
    line.append(":");
    appendNumber(line, when.tm_sec, 2);
    line.append(" ");
    // The newline is kept, whatever of a long message has to be cut for it.
    const std::string_view kept{message.data(), std::min(message.size(), Message::capacity - line.view().size() - 1)};
    line.append(kept);
    if (!kept.ends_with('\n')) {
        line.append("\n");
    }
    return line;
}

// The clock past 2038 (CMakeLists.txt asks for 64-bit times).
static_assert(sizeof(std::time_t) == 8, "a 64-bit time_t");

void fatal(const Error& err, char** env) noexcept {
    const Message line = logLine(localTime(std::time(nullptr), env), err.text().view());
    // The line goes out in one request; if standard error fails there is
    // nowhere left to tell it.
    (void)writeAll(STDERR_FILENO, line.view());
    std::exit(1);
}

}  // namespace platform
