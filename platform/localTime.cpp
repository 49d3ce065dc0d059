#include "platform/localTime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

// The value of the variable that `name` ("TZ=") starts, as getenv finds it;
// nullptr where it is not set. Not getenv itself, nor a string function:
// each function of the C library that the program calls is one more to bind
// as it starts.
const char* variable(char* const* env, const char* name) noexcept {
    for (; env != nullptr && *env != nullptr; ++env) {
        const char* value = *env;
        const char* wanted = name;
        while (*wanted != '\0' && *value == *wanted) {
            ++value;
            ++wanted;
        }
        if (*wanted == '\0') {
            return value;
        }
    }
    return nullptr;
}

// Whether the zone's file, found where glibc looks for it, is missing or a
// regular file: no TZ is /etc/localtime, an empty one "Universal", and a
// leading ':' is dropped; a relative name is taken from TZDIR, or else from
// /usr/share/zoneinfo. A name that is no file, such as the rule
// "<+0330>-3:30", is read as a rule, and nothing is opened for it.
bool zoneFileIsRegular(char* const* env) noexcept {
    const char* name = variable(env, "TZ=");
    if (name == nullptr) {
        name = "/etc/localtime";
    } else if (*name == '\0') {
        name = "Universal";
    } else if (*name == ':') {
        ++name;
    }
    if (*name == '\0') {
        return true;
    }
    int dir = AT_FDCWD;
    if (*name != '/') {
        const char* named = variable(env, "TZDIR=");
        dir = ::open(named != nullptr && *named != '\0' ? named : "/usr/share/zoneinfo",
                     O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) {
            return true;  // nor can the C library open a file in it
        }
    }
    // O_PATH opens nothing for reading, and waits for no writer. The system
    // call, for the reason variable() gives.
    const auto file = static_cast<int>(::syscall(SYS_openat, dir, name, O_PATH | O_CLOEXEC));
    struct stat st {};
    const bool regular = file < 0 || (::fstat(file, &st) == 0 && S_ISREG(st.st_mode));
    if (file >= 0) {
        ::close(file);
    }
    if (dir != AT_FDCWD) {
        ::close(dir);
    }
    return regular;
}

}  // namespace

std::tm localTime(std::time_t t, char* const* env) noexcept {
    std::tm local{};
    if (zoneFileIsRegular(env)) {
        ::tzset();
        if (::localtime_r(&t, &local) != nullptr) {
            return local;
        }
    }
    return utcTime(t);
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
