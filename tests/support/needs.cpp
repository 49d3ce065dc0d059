#include "needs.hpp"

#include "failingFsMount.hpp"
#include "program.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool addressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool addressSanitizer = true;
#else
constexpr bool addressSanitizer = false;
#endif
#else
constexpr bool addressSanitizer = false;
#endif

// Whether this system holds a program to the RLIMIT_AS it sets: a child of
// the test limits itself to 128 MiB and maps 256 MiB. Empty when the map
// fails, as the kernel makes it; otherwise why not.
std::string addressSpaceUnlimited() {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit r{128 << 20, 128 << 20};
        if (::setrlimit(RLIMIT_AS, &r) != 0) {
            ::_exit(2);
        }
        void* p = ::mmap(nullptr, 256 << 20, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ::_exit(p == MAP_FAILED ? 0 : 1);
    }
    int status = -1;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        throw std::runtime_error("probing RLIMIT_AS: the probe failed to start or to set the limit");
    }
    return WEXITSTATUS(status) == 0 ? ""
                                    : "a 256 MiB map succeeded under RLIMIT_AS of 128 MiB: this system does not "
                                      "enforce the limit a program sets (qemu-user ignores an emulated program's)";
}

}  // namespace

std::string addressSpaceLimitUntestable() {
    if (addressSanitizer) {
        return "AddressSanitizer reserves terabytes of address space and cannot start under RLIMIT_AS; the plain "
               "builds run this case";
    }
    return addressSpaceUnlimited();
}

namespace {

std::string straceMissing() {
    return onPath("strace").empty() ? "strace is not on PATH: install the strace package to run the cases that "
                                      "inject faults or read the program's calls"
                                    : "";
}

std::string fuseMissing() {
    if (failingFs().empty()) {
        return "built without libfuse3, so there is no failing file system: install libfuse3-dev and fuse3 and "
               "configure again";
    }
    if (::access("/dev/fuse", F_OK) != 0) {
        return std::string("no FUSE device here (/dev/fuse: ") + std::strerror(errno) + ")";
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        return std::string("/dev/fuse is here, but this user may not open it (") + std::strerror(errno) +
               "): run the tests as root, or as a user given read and write access to it";
    }
    return "";
}

}  // namespace

std::string missing(Need need) {
    return need == Need::strace ? straceMissing() : fuseMissing();
}

}  // namespace test
