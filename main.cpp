#include "platform/buffer.hpp"
#include "platform/fatal.hpp"
#include "platform/printAndClose.hpp"
#include "platform/readFile.hpp"

#include <utility>

using platform::fatal;
using platform::KeptText;
using platform::printAndClose;
using platform::readFile;

int main(int /*argc*/, char** /*argv*/, char** envp) {
    auto [content, err] = readFile("input.txt");
    if (err) {
        fatal(err, envp);
    }
    // The text is the bytes where they were read, with no second copy: kept
    // until the process ends, so that a pipe may be lent their pages.
    const KeptText contentStr = std::move(content).release();
    if (const auto writeErr = printAndClose(contentStr)) {
        fatal(writeErr, envp);
    }
}
