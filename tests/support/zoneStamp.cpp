// Prints the local time of each second from FIRST to LAST (seconds since
// 1970), a line each, as "YYYY/MM/DD HH:MM:SS", the way the C library it is
// built with reads the zone of its environment's TZ (and TZDIR, where it reads
// that), with tzset and localtime_r and nothing of the program's; "none" where
// localtime_r gives no time. Built with the program's own toolchain, beside
// it, it is what the program's stamp is held to, run in the same environment.
// With --library it prints which C library that is: glibc, or else musl.
// Usage: zone-stamp FIRST LAST
//        zone-stamp --library

#include "platform/writeAll.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include <unistd.h>

namespace {

bool number(const char* arg, std::time_t& to) {
    const char* const end = arg + std::strlen(arg);
    const auto [at, ec] = std::from_chars(arg, end, to);
    return ec == std::errc{} && at == end;
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() == 2 && std::strcmp(args[1], "--library") == 0) {
#ifdef __GLIBC__
        return platform::writeAll(STDOUT_FILENO, "glibc\n") == 0 ? 0 : 1;
#else
        return platform::writeAll(STDOUT_FILENO, "musl\n") == 0 ? 0 : 1;
#endif
    }
    std::time_t first = 0;
    std::time_t last = 0;
    if (args.size() != 3 || !number(args[1], first) || !number(args[2], last) || last < first || last - first > 600) {
        (void)platform::writeAll(STDERR_FILENO,
                                 "usage: zone-stamp FIRST LAST (at most 600 seconds apart), or zone-stamp --library\n");
        return 2;
    }
    ::tzset();
    for (std::time_t t = first; t <= last; ++t) {
        std::tm local{};
        char line[64];
        const int n = ::localtime_r(&t, &local) == nullptr
                          ? std::snprintf(line, sizeof line, "none\n")
                          : std::snprintf(line, sizeof line, "%04d/%02d/%02d %02d:%02d:%02d\n", local.tm_year + 1900,
                                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (n <= 0 || static_cast<std::size_t>(n) >= sizeof line ||
            platform::writeAll(STDOUT_FILENO, {line, static_cast<std::size_t>(n)}) != 0) {
            return 1;
        }
    }
    return 0;
}
