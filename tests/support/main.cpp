// The suites' main: GoogleTest's; given --needs=FILE, it writes the tables'
// needs to FILE instead of running a case (labels.hpp).

#include "labels.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <span>
#include <string_view>

int main(int argc, char** argv) {
    // A child that dies closes the pipes the test writes into: a failure of
    // its case, not the end of the suite. Each child's own disposition of
    // SIGPIPE is set when it starts (Options::sigpipe).
    (void)std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    constexpr std::string_view needs = "--needs=";
    if (args.size() == 2 && std::string_view(args[1]).starts_with(needs)) {
        test::writeNeeds(std::string_view(args[1]).substr(needs.size()));
        return 0;
    }
    return RUN_ALL_TESTS();
}
