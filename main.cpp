#include "platform/buffer.hpp"
#include "platform/fatal.hpp"
#include "platform/printAndClose.hpp"
#include "platform/readFile.hpp"

#include <utility>

using platform::cloneOrReadFile;
using platform::fatal;
using platform::KeptText;
using platform::printAndClose;
using platform::sendAndClose;

int main(int /*argc*/, char** /*argv*/, char** envp) {
    auto [content, snapshot, err] = cloneOrReadFile("input.txt");
    if (err) {
        fatal(err, envp);
    }
    if (snapshot.taken()) {
        if (const auto sendErr = sendAndClose(snapshot, "input.txt")) {
            fatal(sendErr, envp);
        }
        return 0;
    }
    // The text is the bytes where they were read, with no second copy: kept
    // until the process ends, so that a pipe may be lent their pages. None
    // where the file system cloned the file into standard output.
    const KeptText contentStr = std::move(content).release();
    if (const auto writeErr = printAndClose(contentStr)) {
        fatal(writeErr, envp);
    }
}
