// The suites' main: GoogleTest's.

#include <gtest/gtest.h>

#include <csignal>

int main(int argc, char** argv) {
    // A child that dies closes the pipes the test writes into: a failure of
    // its case, not the end of the suite. Each child's own disposition of
    // SIGPIPE is set when it starts (Options::sigpipe).
    (void)std::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
