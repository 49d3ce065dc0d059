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
    // The text takes over the buffer instead of copying it: same bytes, one
    // copy, and never freed, since a pipe may go on reading it after exit.
    const std::string_view contentStr = std::move(content).release();
    if (const auto writeErr = print(contentStr)) {
        fatal(writeErr);
    }
}
