#pragma once

#include <ctime>

namespace platform {

// The calendar time of `t` in the zone that TZ in `env` names, `env` being
// the environment the program started with, which the C library reads too.
// The C library reads TZ as it does in a program whose caller it can't trust
// (a set-user-ID one): the program's caller is no more to be trusted with what
// the failure line reads. In UTC where the C library can't read the zone (no
// memory left for it). Takes TZDIR out of `env`.
[[nodiscard]] std::tm localTime(std::time_t t, char** env) noexcept;

// The calendar time of `t` in UTC, worked out here: glibc's own conversions
// read the zone before the first one, even gmtime_r's.
[[nodiscard]] std::tm utcTime(std::time_t t) noexcept;

}  // namespace platform
