#include "platform/buffer.hpp"
#include "platform/fatal.hpp"
#include "platform/printAndClose.hpp"
#include "platform/readFile.hpp"

#include <utility>

using platform::copyAndClose;
using platform::fatal;
using platform::KeptText;
using platform::printAndClose;
using platform::takeFile;

int main(int /*argc*/, char** /*argv*/, char** envp) {
    auto [content, snapshot, err] = takeFile("input.txt");
    if (err) {
        fatal(err, envp);
    }
    // The text is the bytes where they were read, with no second copy: kept
    // until the process ends, so that a pipe may be lent their pages.
    const KeptText contentStr = std::move(content).release();
    if (const auto writeErr = snapshot.taken() ? copyAndClose(snapshot, "input.txt") : printAndClose(contentStr)) {
        fatal(writeErr, envp);
    }
}
