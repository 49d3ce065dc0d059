/*
 * Copies text to standard output through writeAll and turns a nonzero errno into an Error.
 */
#include "platform/print.hpp"

#include "platform/writeAll.hpp"

#include <unistd.h>

namespace platform {

Error print(std::string_view text) noexcept {
    if (const int e = writeAll(STDOUT_FILENO, text, Keep::untilExit)) {
        return {"write", "/dev/stdout", e};
    }
    return {};
}

}  // namespace platform
