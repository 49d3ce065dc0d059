// Compiled, not run, by the Lending tests (CMakeLists.txt): printAndClose lends its
// bytes to a pipe, so it takes only bytes kept in place until the process
// ends, which Buffer::release alone makes. LENT is what a case gives it.

#include "platform/buffer.hpp"
#include "platform/printAndClose.hpp"

#include <string>
#include <utility>

platform::Error lend(platform::Buffer&& buffer) {
    return platform::printAndClose(LENT);
}
