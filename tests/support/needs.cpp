#include "needs.hpp"

#include "child.hpp"
#include "failingFsMount.hpp"
#include "loopFs.hpp"
#include "tempDir.hpp"
#include "trace.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <utility>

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

std::string missing(Need need) {
    switch (need) {
        case Need::strace:
            return traceRefused();
        case Need::fuse:
            return mountRefused();
        case Need::mount:
            return loopMountRefused();
    }
    return "?";
}

namespace {

std::string gib(std::uint64_t bytes) {
    std::ostringstream s;
    s << std::fixed << std::setprecision(2) << static_cast<double>(bytes) / (1U << 30) << " GiB";
    return s.str();
}

// The number after `key` in the file `path` of lines "key value", as
// /proc/meminfo and memory.stat have them; none where there is no such line.
std::optional<std::uint64_t> field(const std::filesystem::path& path, std::string_view key) {
    std::ifstream file(path);
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with(key) && line.size() > key.size() && (line[key.size()] == ' ' || line[key.size()] == ':')) {
            std::istringstream rest(line.substr(key.size() + 1));
            std::uint64_t n = 0;
            if (rest >> n) {
                return n;
            }
        }
    }
    return {};
}

// The one number the file `path` holds; none where it can't be read, or
// holds "max", as a cgroup without a limit has it.
std::optional<std::uint64_t> number(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::uint64_t n = 0;
    if (file >> n) {
        return n;
    }
    return {};
}

// Whether `list`, words and commas, has the word "memory".
bool listsMemory(std::string_view list) {
    for (std::size_t at = 0; at <= list.size();) {
        const auto comma = std::min(list.find(',', at), list.size());
        if (list.substr(at, comma - at) == "memory") {
            return true;
        }
        at = comma + 1;
    }
    return false;
}

// The folder of the cgroup this process is in, in the hierarchy that counts
// its memory: cgroup v2's, or v1's memory controller's, where it is mounted
// here (/proc/self/mountinfo); empty where neither is.
struct Cgroup {
    std::filesystem::path dir;   // this process's cgroup
    std::filesystem::path root;  // where its hierarchy is mounted
    bool v1 = false;
};

Cgroup memoryCgroup() {
    std::ifstream membership("/proc/self/cgroup");
    std::string v2Path;
    std::string v1Path;
    for (std::string line; std::getline(membership, line);) {
        // "ID:CONTROLLERS:PATH": "0::PATH" for v2, "4:memory:PATH" for v1's.
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) {
            continue;
        }
        if (line.compare(0, second + 1, "0::") == 0) {
            v2Path = line.substr(second + 1);
        } else if (listsMemory(std::string_view(line).substr(first + 1, second - first - 1))) {
            v1Path = line.substr(second + 1);
        }
    }
    // v1's memory controller where this process is in one: v2 has no memory files then.
    const bool v1 = !v1Path.empty();
    const std::string& path = v1 ? v1Path : v2Path;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        // "ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) {
            continue;
        }
        std::istringstream before(line.substr(0, dash));
        std::string skipped;
        std::string root;
        std::string at;
        before >> skipped >> skipped >> skipped >> root >> at;
        std::istringstream after(line.substr(dash + 3));
        std::string type;
        std::string options;
        after >> type >> skipped >> options;
        const bool counts = v1 ? type == "cgroup" && listsMemory(options) : type == "cgroup2";
        const bool within = root == "/" || path == root || path.starts_with(root + "/");
        if (counts && !path.empty() && within) {
            const auto below = std::filesystem::path(root == "/" ? path : path.substr(root.size())).relative_path();
            const std::filesystem::path mountPoint(at);
            return {below.empty() ? mountPoint : mountPoint / below, mountPoint, v1};
        }
    }
    return {};
}

// What a cgroup memory limit leaves of this process's cgroup and those above
// it, the least of them: the limit less what is in use, of which the page
// cache not in active use is left out, as the kernel can drop it; and the
// cgroup that leaves it. None where no cgroup here has a limit.
std::optional<std::pair<std::uint64_t, std::filesystem::path>> cgroupRoom() {
    const auto cgroup = memoryCgroup();
    std::optional<std::pair<std::uint64_t, std::filesystem::path>> least;
    for (auto dir = cgroup.dir; !dir.empty() && dir.string().starts_with(cgroup.root.string());
         dir = dir.parent_path()) {
        const auto limit = number(dir / (cgroup.v1 ? "memory.limit_in_bytes" : "memory.max"));
        const auto used = number(dir / (cgroup.v1 ? "memory.usage_in_bytes" : "memory.current"));
        if (limit && used) {
            const auto droppable = field(dir / "memory.stat", cgroup.v1 ? "total_inactive_file" : "inactive_file");
            const std::uint64_t inUse = *used - std::min(*used, droppable.value_or(0));
            const std::uint64_t room = *limit - std::min(*limit, inUse);
            if (!least || room < least->first) {
                least = {{room, dir}};
            }
        }
        if (dir == cgroup.root) {
            break;
        }
    }
    return least;
}

}  // namespace

std::string memoryMissing(std::uint64_t bytes) {
    if (const auto* running = testing::UnitTest::GetInstance()->current_test_info();
        running != nullptr && std::string_view(running->name()).find("PastTwoGiB") == std::string_view::npos) {
        ADD_FAILURE() << "this case needs memory past 2 GiB, but its name does not say PastTwoGiB, so it is not "
                         "labelled memory (tests/CMakeLists.txt)";
    }
    const std::uint64_t need = bytes + (std::uint64_t{64} << 20);
    const std::string wants = "a program holding an input of " + std::to_string(bytes) + " bytes whole needs " +
                              gib(need) + " (64 MiB for the program and the test besides)";
    rlimit space{};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY && space.rlim_cur < need) {
        return "the address space is limited to " + gib(space.rlim_cur) + " (RLIMIT_AS, ulimit -v): " + wants;
    }
    if (const auto available = field("/proc/meminfo", "MemAvailable"); available && *available * 1024 < need) {
        return "the machine has " + gib(*available * 1024) + " of memory available (MemAvailable): " + wants;
    }
    if (const auto room = cgroupRoom(); room && room->first < need) {
        return "the memory limit of the cgroup " + room->second.string() + " leaves " + gib(room->first) + ": " + wants;
    }
    return "";
}

std::string nobodyRefused() {
    static const std::string why = []() -> std::string {
        try {
            const TempDir dir;
            run({.cwd = dir.path(),
                 .unprivileged = true,
                 .exe = dir.copyOfProgram("input-echo"),
                 .deadline = std::chrono::seconds(60)});
            return "";
        } catch (const std::exception& e) {
            return std::string("the program can't be run as nobody here: ") + e.what();
        }
    }();
    return why;
}

}  // namespace test
