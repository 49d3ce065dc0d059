#pragma once

#include "child.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test {

// One system call as strace showed it: `name(args) = result`. The name and
// arguments are those of x86-64 with glibc, whatever the target and its C
// library called: poll for ppoll (arm64, qemu), openat for open (musl).
struct Call {
    std::string name;
    std::string args;
    std::string result;  // "3", "-1 EAGAIN (Resource temporarily unavailable) (INJECTED)"

    [[nodiscard]] bool injected() const { return result.ends_with("(INJECTED)"); }
    // The call `name`, with arguments that start with `argsStart`.
    [[nodiscard]] bool is(std::string_view callName, std::string_view argsStart = {}) const;
};

// strace's names for a call of that name on any target: "?poll,ppoll" for
// "poll", "?open,openat" for "openat", the name itself for the others. For
// its -e trace= and -e inject= options.
std::string straceNames(const std::string& name);

// A trace: the calls in order, and how the process ended.
struct Trace {
    std::vector<Call> calls;
    std::string text;  // as strace wrote it, for messages

    explicit Trace(std::string strace);
    // The calls `name` whose arguments start with `argsStart`.
    [[nodiscard]] std::vector<Call> of(std::string_view name, std::string_view argsStart = {}) const;
};

struct Traced {
    Outcome outcome;
    Trace trace;
};

// Runs the program under strace with the options `trace` (which calls to show
// and how, e.g. {"-e", "trace=write"}) and each of `faults` injected (strace's
// -e inject= syntax; strace keeps one rule a call, the last given). The trace
// tells whether a fault really was injected.
// A case that calls it is of a table whose instantiation says Strace (labels.hpp).
Traced runTraced(Options options, const std::vector<std::string>& trace, const std::vector<std::string>& faults = {});

// `options` with the program run under strace as runTraced runs it, its trace
// written to `log`: for a case that starts the child itself (Child). A case
// that calls it is of a table whose instantiation says Strace.
Options underStrace(Options options, const std::filesystem::path& log, const std::vector<std::string>& trace,
                    const std::vector<std::string>& faults = {});

// Empty where strace traces the program here, as the cases run it; otherwise
// what was refused (no strace, or strace's own words, as where this process
// is traced already or ptrace is forbidden it). Tried once.
std::string traceRefused();

}  // namespace test
