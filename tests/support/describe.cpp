/*
 * Finds the text for an errno number, so that tests can compare a program's messages with it. A
 * lookup runs a helper executable through run() and takes its one line of output; where there is
 * no helper, the platform layer or strerror answers in this process. described() keeps its
 * answers, while libraryText() asks anew on each call.
 */
#include "describe.hpp"

#include "child.hpp"
#include "platform/error.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace test {

namespace {

// A variable set to the empty string counts as unset. An empty path tells the callers to answer
// without a helper.
std::filesystem::path describer() {
    const char* named = std::getenv("INPUT_ECHO_DESCRIBE_ERRNO");
    if (named != nullptr && *named != '\0') {
        return named;
    }
    auto beside = program().parent_path() / "describe-errno";
    return ::access(beside.c_str(), X_OK) == 0 ? beside : std::filesystem::path{};
}

// describe-errno's line for `code`, given `args` before it.
std::string describedBy(const std::filesystem::path& helper, std::vector<std::string> args, int code) {
    args.push_back(std::to_string(code));
    const auto got = run({.cwd = "/", .args = args, .exe = helper, .deadline = std::chrono::seconds(60)});
    // The newline test also rejects empty output, so the size minus one below can't wrap around.
    if (got.end != exits(0) || !got.err.empty() || !got.out.ends_with('\n')) {
        throw std::runtime_error(helper.string() + " " + std::to_string(code) + ": " + got.describe());
    }
    return got.out.substr(0, got.out.size() - 1);
}

}  // namespace

std::string described(int code) {
    static std::map<int, std::string> known;
    if (const auto found = known.find(code); found != known.end()) {
        return found->second;
    }
    std::string text;
    if (const auto helper = describer(); !helper.empty()) {
        text = describedBy(helper, {}, code);
    } else {
        platform::Message m;
        platform::appendDescription(m, code);
        text = m.view();
    }
    // A helper that fails throws before this, so no failed lookup is kept.
    return known.emplace(code, std::move(text)).first->second;
}

std::string libraryText(int code) {
    if (const auto helper = describer(); !helper.empty()) {
        return describedBy(helper, {"--library"}, code);
    }
    return std::strerror(code);
}

std::string failureText(const std::string& what, int code) {
    return what + ": " + described(code);
}

}  // namespace test
