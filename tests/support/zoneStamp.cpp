// Prints the local time of each second from FIRST to LAST (seconds since
// 1970), a line each, as "YYYY/MM/DD HH:MM:SS", the way the C library it is
// built with reads the zone of its environment's TZ (and TZDIR, where it reads
// that), with tzset and localtime_r and nothing of the program's; "none" where
// localtime_r gives no time. Built with the program's own toolchain, beside
// it, it is what the program's stamp is held to, run in the same environment.
// With --no-files the C library is left no descriptor to open a file with
// (RLIMIT_NOFILE's soft limit 0); with --secure it prints only where it runs
// as a set-user-ID or set-group-ID program does (AT_SECURE), and exits with
// status 3 where it does not. With --library it prints which C library that
// is: glibc, or else musl.
// Usage: zone-stamp [--no-files | --secure] FIRST LAST
//        zone-stamp --library

#include "platform/writeAll.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

bool number(const char* arg, std::time_t& to) {
    const char* const end = arg + std::strlen(arg);
    const auto [at, ec] = std::from_chars(arg, end, to);
    return ec == std::errc{} && at == end;
}

int fail(int status, const char* message) {
    (void)platform::writeAll(STDERR_FILENO, {message, std::strlen(message)});
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() == 2 && std::strcmp(args[1], "--library") == 0) {
#ifdef __GLIBC__
        return platform::writeAll(STDOUT_FILENO, "glibc\n") == 0 ? 0 : 1;
#else
        return platform::writeAll(STDOUT_FILENO, "musl\n") == 0 ? 0 : 1;
#endif
    }
    const bool noFiles = args.size() == 4 && std::strcmp(args[1], "--no-files") == 0;
    const bool secure = args.size() == 4 && std::strcmp(args[1], "--secure") == 0;
    if (noFiles || secure) {
        args = args.subspan(1);
    }
    std::time_t first = 0;
    std::time_t last = 0;
    if (args.size() != 3 || !number(args[1], first) || !number(args[2], last) || last < first || last - first > 600) {
        return fail(2,
                    "usage: zone-stamp [--no-files | --secure] FIRST LAST (at most 600 seconds apart), or "
                    "zone-stamp --library\n");
    }
    if (secure && ::getauxval(AT_SECURE) == 0) {
        return fail(3, "zone-stamp --secure: not run as a set-user-ID or set-group-ID program (AT_SECURE is 0)\n");
    }
    rlimit was{};
    if (noFiles) {
        const rlimit none{.rlim_cur = 0, .rlim_max = ::getrlimit(RLIMIT_NOFILE, &was) == 0 ? was.rlim_max : 0};
        if (none.rlim_max == 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0) {
            return fail(1, "zone-stamp --no-files: RLIMIT_NOFILE's soft limit could not be set to 0\n");
        }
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
    // Back, for the sanitizers' work at exit.
    return noFiles && ::setrlimit(RLIMIT_NOFILE, &was) != 0 ? 1 : 0;
}
