#include "platform/localTime.hpp"

#include "platform/zoneFiles.hpp"

namespace platform {

std::tm localTime(std::time_t t, char* const* env) noexcept {
    std::tm local{};
    if (zoneIsSafeToRead(env)) {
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
