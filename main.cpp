#include "platform/buffer.hpp"
#include "platform/fatal.hpp"
#include "platform/print.hpp"
#include "platform/readFile.hpp"

#include <utility>

using platform::fatal;
using platform::Kept;
using platform::print;
using platform::readFile;

int main() {
    auto [content, err] = readFile("input.txt");
    if (err) {
        fatal(err);
    }
    // The text is the bytes where they were read, with no second copy: kept
    // until the process ends, so that a pipe may be lent their pages.
    const Kept contentStr = std::move(content).release();
    if (const auto writeErr = print(contentStr)) {
        fatal(writeErr);
    }
}
