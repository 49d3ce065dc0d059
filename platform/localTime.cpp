#include "platform/localTime.hpp"

#include <cstdint>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

// No function of the C library is called here that the program does not call
// already, nor a string function: each one more is one more for the dynamic
// loader to bind as the program starts, failure or not.

namespace platform {

namespace {

// The rest of `s` after `prefix`; nullptr where `s` does not start with it.
const char* after(const char* s, const char* prefix) noexcept {
    for (; *prefix != '\0'; ++s, ++prefix) {
        if (*s != *prefix) {
            return nullptr;
        }
    }
    return s;
}

bool isExactly(const char* s, const char* other) noexcept {
    const char* rest = after(s, other);
    return rest != nullptr && *rest == '\0';
}

// The value of TZ in `env`, as getenv finds it; nullptr where it is unset.
const char* tzOf(char* const* env) noexcept {
    for (; *env != nullptr; ++env) {
        if (const char* value = after(*env, "TZ=")) {
            return value;
        }
    }
    return nullptr;
}

#ifdef __GLIBC__
bool contains(const char* s, const char* part) noexcept {
    for (; *s != '\0'; ++s) {
        if (after(s, part) != nullptr) {
            return true;
        }
    }
    return false;
}
#endif

// Whether the C library, in a set-user-ID program, may open a file for TZ's
// value `tz`: unset, it reads /etc/localtime, and one leading ':' is dropped.
bool opensFilesFor(const char* tz) noexcept {
    if (tz == nullptr) {
        return true;
    }
    if (*tz == ':') {
        ++tz;
    }
#ifdef __GLIBC__
    // A path only if it is /etc/localtime or under /usr/share/zoneinfo, a
    // name only under /usr/share/zoneinfo, and nothing with "../" in it.
    return !contains(tz, "../") &&
           (*tz != '/' || isExactly(tz, "/etc/localtime") || after(tz, "/usr/share/zoneinfo") != nullptr);
#else
    // A path (from '/' or '.') only if it is /etc/localtime; a name musl
    // looks up in its own folders alone.
    return (*tz != '/' && *tz != '.') || isExactly(tz, "/etc/localtime");
#endif
}

// Takes every TZDIR out of `env`, as glibc's loader does for a set-user-ID
// program; musl reads none.
void takeOutTzdir(char** env) noexcept {
    char** kept = env;
    for (; *env != nullptr; ++env) {
        if (after(*env, "TZDIR=") == nullptr) {
            *kept++ = *env;
        }
    }
    *kept = nullptr;
}

// RLIMIT_NOFILE as the kernel's prlimit64 takes it, 64-bit on every target;
// the system call, since the program calls no function for limits.
struct Limit {
    std::uint64_t soft;
    std::uint64_t hard;
};

bool setDescriptorLimit(const Limit* to, Limit* was) noexcept {
    return ::syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, to, was) == 0;
}

}  // namespace

std::tm localTime(std::time_t t, char** env) noexcept {
    takeOutTzdir(env);
    // Where the rule refuses the file, the C library is left no descriptor to
    // open one with: it then reads TZ as a rule or not at all (UTC), as it
    // does where its rule refuses, and opens nothing.
    const bool opens = opensFilesFor(tzOf(env));
    Limit was{};
    if (!opens) {
        if (!setDescriptorLimit(nullptr, &was)) {
            return utcTime(t);
        }
        const Limit none{0, was.hard};
        if (!setDescriptorLimit(&none, nullptr)) {
            return utcTime(t);
        }
    }
    ::tzset();
    std::tm local{};
    const bool read = ::localtime_r(&t, &local) != nullptr;
    if (!opens) {
        // Back, for what runs at exit: the sanitizers' leak check opens files.
        (void)setDescriptorLimit(&was, nullptr);
    }
    return read ? local : utcTime(t);
}

std::tm utcTime(std::time_t t) noexcept {
    constexpr std::time_t day = std::time_t{24} * 60 * 60;
    const std::time_t second = (t % day + day) % day;  // of the day, for times before 1970 too
    // The date, from days counted from 0000-03-01: in eras of 400 years
    // (146097 days), and years from March, so that a leap day ends its year.
    const std::time_t fromMarch = (t - second) / day + 719468;
    const std::time_t era = (fromMarch >= 0 ? fromMarch : fromMarch - 146096) / 146097;
    const std::time_t ofEra = fromMarch - era * 146097;
    const std::time_t yearOfEra = (ofEra - ofEra / 1460 + ofEra / 36524 - ofEra / 146096) / 365;
    const std::time_t ofYear = ofEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::time_t monthFromMarch = (5 * ofYear + 2) / 153;
    const std::time_t month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    std::tm utc{};
    utc.tm_year = static_cast<int>(era * 400 + yearOfEra + (month <= 2 ? 1 : 0) - 1900);
    utc.tm_mon = static_cast<int>(month - 1);
    utc.tm_mday = static_cast<int>(ofYear - (153 * monthFromMarch + 2) / 5 + 1);
    utc.tm_hour = static_cast<int>(second / 3600);
    utc.tm_min = static_cast<int>(second / 60 % 60);
    utc.tm_sec = static_cast<int>(second % 60);
    return utc;
}

}  // namespace platform
