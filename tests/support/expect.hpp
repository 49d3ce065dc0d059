#pragma once

#include "child.hpp"

#include <string>

namespace test {

// What a run should give.
struct Expected {
    std::string out{};
    std::string message{};  // of the one stamped line on standard error; empty: nothing there
    End end{};
    int offsetMinutes = 0;  // east of UTC, of the zone the stamp is in (the children's is UTC)
};

// `got` is `want`, within the deadline; a stamped line's time is one the clock
// showed while the child ran. A row can't expect bytes on a standard output
// that can't be read back.
void expect(const Outcome& got, const Expected& want);

// A failure told the one way: `message` stamped on standard error, status 1,
// and on standard output `out`: nothing, or what a stream that failed took
// before it did, or what another writer left in it.
Expected failsWith(std::string message, std::string out = {});

}  // namespace test
