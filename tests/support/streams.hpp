#pragma once

#include "fd.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace test {

// The child's end of one of its standard streams and, where the test reads
// back what the child left in it, the test's.
struct Ends {
    Fd child{};          // none: the stream is left closed
    Fd mine{};           // none: nothing of what the child wrote can be read back
    bool later = false;  // `mine` is read once the child is gone, not as the child writes
    Fd held{};           // another writer's end, kept open while the child runs
};

// Where one of the child's standard streams goes. The fixture makes each of
// these and reads back what the child left in it: what a pipe, a socket or a
// regular file received, or what is left in a pipe whose read end the child
// was given. A device's bytes, a broken pipe's and a closed stream's can't be
// read back. Each kind is one function that makes its ends.
struct Stream {
    enum class Mode { blocking, nonBlocking };  // of the child's end of a pipe or socket

    static Stream pipe(Mode mode = Mode::blocking);
    // A pipe as large as any user may make, read only once the child is gone:
    // what it holds then is what the child lent it.
    static Stream pipeReadLater();
    static Stream socket(Mode mode = Mode::blocking);
    // A pseudo-terminal in raw mode, read from its other end as the child writes.
    static Stream terminal(Mode mode = Mode::blocking);
    // A terminal whose other end has gone, as when the session that read it
    // ended: writes to it fail with EIO.
    static Stream hungUpTerminal();
    // A socket of `type` (SOCK_DGRAM, SOCK_SEQPACKET) read once the child is
    // gone, a message to each piece read back.
    static Stream messages(int type);
    static Stream file();        // a fresh regular file
    static Stream brokenPipe();  // a pipe whose reader has gone
    // The read end of a pipe, or of a FIFO in the working directory, into which
    // another writer put `waiting` and keeps its end open while the child runs;
    // what is read back is what is left in it.
    static Stream readEnd(std::string waiting, bool fifo = false);
    // A non-blocking eventfd whose count starts at `count`; what is read back is
    // its count when the child is gone, 8 bytes in the machine's order.
    static Stream eventCounter(std::uint64_t count);
    // `path`, relative to the child's working directory, opened with `flags`;
    // made 0600 if they create it. A regular file is read back.
    static Stream opened(std::string path, int flags);
    static Stream closed();

    // Makes the ends, for a child working in `cwd`.
    std::function<Ends(const std::filesystem::path& cwd)> ends;
};

// The most a pipe may hold for a user who is not root (F_SETPIPE_SZ).
int pipeMaxSize();

}  // namespace test
