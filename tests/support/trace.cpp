/*
 * strace is put in front of the program as a wrapper, and the log it writes is parsed into calls
 * with uniform names. runTraced does both, keeping the log in a temporary directory, while
 * underStrace only prepares the options and leaves running and reading to its caller. Both first
 * check that the need for strace is declared; traceRefused skips that check and makes one trial
 * run, whose verdict it keeps.
 */
#include "trace.hpp"

#include "check.hpp"
#include "labels.hpp"
#include "program.hpp"
#include "tempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>

namespace test {

bool Call::is(std::string_view callName, std::string_view argsStart) const {
    // The name must match whole but the arguments only by their start, so an empty argsStart
    // accepts any arguments.
    return name == callName && args.starts_with(argsStart);
}

std::string straceNames(const std::string& name) {
    if (name == "poll") {
        // The question mark makes strace accept a name the target lacks, as arm64 has no poll.
        return "?poll,ppoll";
    }
    if (name == "openat") {
        return "?open,openat";
    }
    return name;
}

Trace::Trace(std::string strace) : text(std::move(strace)) {
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Signals and the end ("--- SIGPIPE", "+++ exited with 1 +++") are not
        // calls. A call's arguments end at the last ')' that strace follows
        // with blanks and "= ".
        const auto open = line.find('(');
        auto close = line.size();
        std::size_t result = std::string::npos;
        // The search goes from the right because results and strings may hold parentheses too. In
        // "read(0, 0x7f, 16) = -1 EAGAIN (Resource temporarily unavailable)" nothing follows the
        // last ')', so the one after 16 is tried next; it gives the arguments "0, 0x7f, 16" and a
        // result that starts at "-1".
        while (result == std::string::npos && (close = line.rfind(')', close - 1)) != std::string::npos &&
               close > open) {
            const auto equals = line.find_first_not_of(' ', close + 1);
            if (equals != std::string::npos && line.compare(equals, 2, "= ") == 0) {
                result = equals + 2;
            }
        }
        if (line.starts_with("---") || line.starts_with("+++") || open == std::string::npos ||
            result == std::string::npos) {
            continue;
        }
        Call call{line.substr(0, open), line.substr(open + 1, close - open - 1), line.substr(result)};
        if (call.name == "ppoll") {
            call.name = "poll";
        } else if (call.name == "open") {
            // The added argument lets one prefix match on every target: open("a", O_RDONLY) is
            // kept as openat with AT_FDCWD, "a", O_RDONLY.
            call.name = "openat";
            call.args = "AT_FDCWD, " + call.args;
        }
        calls.push_back(std::move(call));
    }
}

std::vector<Call> Trace::of(std::string_view name, std::string_view argsStart) const {
    std::vector<Call> found;
    std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                 [&](const Call& c) { return c.is(name, argsStart); });
    return found;
}

namespace {

Options withStrace(Options options, const std::filesystem::path& log, const std::vector<std::string>& trace,
                   const std::vector<std::string>& faults) {
    const auto strace = onPath("strace");
    check(!strace.empty(), "strace is not on PATH");
    // This replaces any wrapper the options already had.
    options.wrapper = {strace.string(), "--quiet=attach,path-resolution,personality", "-o", log.string()};
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    for (const auto& fault : faults) {
        // Each fault becomes its own pair of arguments: "write:error=EIO" gives -e and
        // inject=write:error=EIO.
        options.wrapper.insert(options.wrapper.end(), {"-e", "inject=" + fault});
    }
    // LeakSanitizer cannot work under ptrace; the other sanitizers still do.
    options.env.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    return options;
}

Traced traced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults) {
    TempDir logDir;
    // The run must come before the log is read. The directory goes on return, but Trace keeps its
    // own copy of the text.
    auto outcome = run(withStrace(std::move(options), logDir.path() / "trace", trace, faults));
    return {std::move(outcome), Trace(logDir.read("trace"))};
}

void checkDeclared() {
    expectDeclared(Need::strace, "runs strace");
}

}  // namespace

Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults) {
    checkDeclared();
    return traced(std::move(options), trace, faults);
}

Options underStrace(Options options, const std::filesystem::path& log, const std::vector<std::string>& trace,
                    const std::vector<std::string>& faults) {
    checkDeclared();
    return withStrace(std::move(options), log, trace, faults);
}

std::string traceRefused() {
    static const std::string why = []() -> std::string {
        if (onPath("strace").empty()) {
            return "strace is not on PATH: install the strace package to run the cases that inject faults or read "
                   "the program's calls";
        }
        try {
            const TempDir dir;
            dir.write("input.txt", "traced\n");
            // No filter and no faults are given, so a single parsed call is enough to show that
            // tracing works.
            const auto [got, trace] = traced({.cwd = dir.path(), .deadline = std::chrono::seconds(60)}, {}, {});
            if (!trace.calls.empty()) {
                return "";
            }
            std::string told = got.err;  // strace's own words, a line each
            while (told.ends_with('\n')) {
                told.pop_back();
            }
            // Each search resumes at the replaced spot, which now holds ';', so "a\nb" becomes "a;
            // b" and the loop ends.
            for (auto at = told.find('\n'); at != std::string::npos; at = told.find('\n', at)) {
                told.replace(at, 1, "; ");
            }
            return "strace traced none of the program's calls here: " + (told.empty() ? got.describe() : told);
        } catch (const std::exception& e) {
            // The exception is turned into a reason because a static whose initialiser throws
            // stays unset, and the next call would try again.
            return std::string("strace could not be run here: ") + e.what();
        }
    }();
    return why;
}

}  // namespace test
