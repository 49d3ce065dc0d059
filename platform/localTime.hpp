#pragma once

#include <ctime>

namespace platform {

// The calendar time of `t` in the zone that TZ in `env` (the environment the
// program started with, which the C library reads too) names, as the C
// library reads it: in UTC where it can't read the zone (no descriptor or
// memory left for it), and where the zone's file is there but is not a
// regular file (a FIFO, a terminal, a directory, a descriptor under /proc),
// which is then not handed to it. glibc opens and reads that file blocking,
// whatever it is: a FIFO would hang the failure's line, and a descriptor
// under /proc would give it the caller's bytes.
[[nodiscard]] std::tm localTime(std::time_t t, char* const* env) noexcept;

// The calendar time of `t` in UTC, worked out here: glibc's own conversions
// read the zone before the first one, even gmtime_r's.
[[nodiscard]] std::tm utcTime(std::time_t t) noexcept;

}  // namespace platform
