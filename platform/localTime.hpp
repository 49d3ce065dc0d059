#pragma once

#include <ctime>

namespace platform {

// The calendar time of `t` in the zone that TZ in `env` (the environment the
// program started with, which the C library reads too) names, as the C
// library reads it; in UTC where the C library can't read the zone (no
// descriptor or memory left for it), and where the zone is not handed to it
// (zoneFiles.hpp tells when).
[[nodiscard]] std::tm localTime(std::time_t t, char* const* env) noexcept;

// The calendar time of `t` in UTC, worked out here: glibc's own conversions
// read the zone before the first one, even gmtime_r's.
[[nodiscard]] std::tm utcTime(std::time_t t) noexcept;

}  // namespace platform
