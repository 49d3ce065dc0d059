// Prints the description the program gives of each errno number among its
// arguments, a line each, as the C library it is built with words it; with
// --library, the library's own text for each (strerror), as it is. Built
// with the program's own toolchain, beside it, it lets a suite built with
// another C library expect this one's texts (describe.hpp).
// Usage: describe-errno [--library] NUMBER...

#include "platform/error.hpp"
#include "platform/writeAll.hpp"

#include <charconv>
#include <cstring>
#include <span>

#include <unistd.h>

int main(int argc, char** argv) {
    std::span<char*> args(argv, static_cast<std::size_t>(argc));
    const bool library = args.size() > 1 && std::strcmp(args[1], "--library") == 0;
    args = args.subspan(library ? 2 : 1);
    if (args.empty()) {
        (void)platform::writeAll(STDERR_FILENO, "usage: describe-errno [--library] NUMBER...\n");
        return 2;
    }
    for (const char* arg : args) {
        int code = 0;
        const char* const end = arg + std::strlen(arg);
        const auto [at, ec] = std::from_chars(arg, end, code);
        if (ec != std::errc{} || at != end) {
            (void)platform::writeAll(STDERR_FILENO, "describe-errno: not a number\n");
            return 2;
        }
        platform::Message line;
        if (library) {
            line.append(std::strerror(code));
        } else {
            platform::appendDescription(line, code);
        }
        line.append("\n");
        if (platform::writeAll(STDOUT_FILENO, line.view()) != 0) {
            return 1;
        }
    }
    return 0;
}
