#pragma once

#include "platform/error.hpp"

#include <ctime>
#include <string_view>

namespace platform {

// The log line: "YYYY/MM/DD HH:MM:SS message", ending in one newline; a
// message too long for the line is cut short, not the newline.
[[nodiscard]] Message logLine(const std::tm& when, std::string_view message) noexcept;

// Writes the log line for `err`, stamped with the local time now in the zone
// that `env`, the environment the program started with, names
// (localTime.hpp), to standard error and ends the process with status 1.
[[noreturn]] void fatal(const Error& err, char** env) noexcept;

}  // namespace platform
