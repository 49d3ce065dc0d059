#include "platform/fatal.hpp"
#include "platform/print.hpp"
#include "platform/readFile.hpp"

#include <string_view>
#include <utility>

using platform::fatal;
using platform::print;
using platform::readFile;

int main() {
    auto [content, err] = readFile("input.txt");
    if (err) {
        fatal(err);
    }
    // The text views the bytes where they were read, with no second copy;
    // released, they stay mapped and unchanged until the process ends.
    const std::string_view contentStr = std::move(content).release();
    if (const auto writeErr = print(contentStr)) {
        fatal(writeErr);
    }
}
