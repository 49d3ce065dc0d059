// The failure line's stamp is the local time of the zone that TZ names, read
// as the program's C library reads it in a set-user-ID program, whose caller
// it can't trust. Each row is a TZ and TZDIR, and whether that library, by
// its rule for such a program, may open a file for TZ at all; the stamp is
// held to the library's own (zone-stamp, built with the program's toolchain,
// zoneStamp.cpp) run as the row says: without TZDIR, which glibc's loader
// takes out of such a program's environment, and with no descriptor to open
// a file with where the row says the file is not followed. Where a
// set-group-ID copy of zone-stamp runs with AT_SECURE, the stamp is held to
// what the library gives there too, in the row's own environment. Either
// way the line comes at once, and the caller's bytes in FIFOs and on
// standard input are all still there.

#include "support/check.hpp"
#include "support/child.hpp"
#include "support/fd.hpp"
#include "support/program.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test::TempDir;

const std::string message = "open input.txt: no such file or directory";

// zone-stamp: the one INPUT_ECHO_ZONE_STAMP names, else the one beside the
// program under test, else the one built here.
std::filesystem::path zoneStamp() {
    if (const char* named = std::getenv("INPUT_ECHO_ZONE_STAMP"); named != nullptr && *named != '\0') {
        return named;
    }
    auto beside = test::program().parent_path() / "zone-stamp";
    return ::access(beside.c_str(), X_OK) == 0 ? beside : std::filesystem::path{INPUT_ECHO_ZONE_STAMP};
}

// The C library zone-stamp is built with, and the program: "glibc" or "musl".
const std::string& library() {
    static const std::string name = [] {
        const auto got = test::run({.cwd = "/", .args = {"--library"}, .exe = zoneStamp()});
        test::check(got.end == test::exits(0) && (got.out == "glibc\n" || got.out == "musl\n"),
                    zoneStamp().string() + " --library: " + got.describe());
        return got.out.substr(0, got.out.size() - 1);
    }();
    return name;
}

// A copy of zone-stamp that runs as a set-group-ID program, and so with
// AT_SECURE, made once; empty where the machine refuses one, with the reason.
struct SecureStamp {
    std::filesystem::path exe;
    std::string refused;
};

const SecureStamp& secureZoneStamp() {
    static const TempDir dir;
    static const SecureStamp made = []() -> SecureStamp {
        const auto exe = dir.path() / "zone-stamp";
        std::filesystem::copy_file(zoneStamp(), exe);
        // A group of ours other than our own: a supplementary one, or, as
        // root, any other.
        std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
        groups.resize(
            static_cast<std::size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
        groups.push_back(::getgid() + 1);
        const auto other = std::find_if(groups.begin(), groups.end(), [&exe](gid_t g) {
            return g != ::getgid() && ::chown(exe.c_str(), static_cast<uid_t>(-1), g) == 0;
        });
        if (other == groups.end()) {
            return {{},
                    std::string("zone-stamp can't be given another group here (chown: ") + std::strerror(errno) + ")"};
        }
        test::check(::chmod(exe.c_str(), 02755) == 0, "chmod g+s " + exe.string());
        const auto got = test::run(
            {.cwd = dir.path(), .args = {"--secure", "0", "0"}, .exe = exe, .deadline = std::chrono::seconds(60)});
        if (got.end == test::exits(3)) {
            return {{},
                    "a set-group-ID copy of zone-stamp runs without AT_SECURE here (a file system mounted "
                    "nosuid, a tracer, or an emulator that runs it)"};
        }
        test::check(got.end == test::exits(0), exe.string() + " --secure 0 0: " + got.describe());
        return {exe, ""};
    }();
    return made;
}

// Empty where the C library under test finds the first of two TZ, as
// getenv does; otherwise why not, as under qemu-user, which passes on only
// the last of each variable.
const std::string& firstOfTwiceRefused() {
    static const std::string why = [] {
        const auto got =
            test::run({.cwd = "/", .args = {"0", "0"}, .env = {"TZ=<+01>-1", "TZ=<+02>-2"}, .exe = zoneStamp()});
        test::check(got.end == test::exits(0), zoneStamp().string() + " 0 0: " + got.describe());
        return got.out == "1970/01/01 01:00:00\n"
                   ? std::string{}
                   : "the C library sees the last of two TZ here, not the first (an emulator that passes on one of "
                     "each variable): " +
                         got.out;
    }();
    return why;
}

// Zone files made here. A header: "TZif", the version, 15 bytes unused, and
// the six counts (UTC flags, standard flags, leap seconds, transitions,
// types, characters of names), 4 bytes each, big-endian.
std::string bigEndian(std::uint64_t value, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) {
        s += static_cast<char>(value >> (8 * i) & 0xff);
    }
    return s;
}

std::string header(char version, std::uint32_t transitions, std::uint32_t types, std::uint32_t chars) {
    std::string h = std::string("TZif") + version + std::string(15, '\0');
    for (const std::uint32_t n : {0U, 0U, 0U, transitions, types, chars}) {
        h += bigEndian(n, 4);
    }
    return h;
}

std::string systemZone(const std::string& name) {
    std::ifstream file("/usr/share/zoneinfo/" + name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.empty()) {
        throw std::runtime_error("no zone file /usr/share/zoneinfo/" + name + " (install tzdata)");
    }
    return bytes;
}

const std::string kolkata = systemZone("Asia/Kolkata");

// 98 bytes: no types in either part, and a rule; glibc's own reading of it
// ends the process.
const std::string noTypes = header('2', 0, 0, 0) + header('2', 0, 0, 0) + "\nIST-5:30\n";

// Three transitions, the second to a type past the one there is, whose
// offset musl reads from the file's last two bytes and two past its end.
const std::string typePastTheTypes = header('2', 0, 0, 0) + header('2', 3, 1, 2) + bigEndian(0, 8) + bigEndian(1, 8) +
                                     bigEndian(std::uint64_t{1} << 40, 8) + std::string("\0\1\0", 3) +
                                     std::string(6, '\0') + std::string("\0\1", 2);

// Counts that run past the file's end, which musl's own reading follows.
const std::string countsPastTheEnd = header('1', 1U << 24, 1, 4) + std::string(16, '\0');

// A file made in the case's folder: `bytes`, and where `size` is larger, a
// hole up to the last byte, a newline.
struct File {
    std::string name;
    std::string bytes;
    std::uint64_t size = 0;
};

// Whether the C library's rule for a set-user-ID program lets it open a file
// for TZ.
struct Followed {
    bool glibc;
    bool musl;
};
constexpr Followed both{.glibc = true, .musl = true};
constexpr Followed neither{.glibc = false, .musl = false};
constexpr Followed byGlibc{.glibc = true, .musl = false};
constexpr Followed byMusl{.glibc = false, .musl = true};

// One row. The caller's bytes, fewer than a zone file's header, wait in each
// FIFO (from a writer that stays, a reader that reads them would wait for
// more) and, where the row says so, on standard input.
struct Zone {
    const char* name;
    std::vector<std::string> env;  // "@" stands for the case's folder
    Followed followed;
    std::vector<File> files{};
    std::vector<std::string> fifos{};
    std::vector<std::pair<std::string, std::string>> links{};  // name, target
    bool onStandardInput = false;
    // Two of the files or FIFOs, exchanged over and over while the program
    // runs, `runs` times.
    std::pair<std::string, std::string> swapped{};
    int runs = 1;
};

// A row's setting in a folder of its own.
class Setting {
public:
    explicit Setting(const Zone& c) : theirs_(test::randomBytes(20, 7)), onStandardInput_(c.onStandardInput) {
        if (std::count_if(c.env.begin(), c.env.end(), [](const auto& v) { return v.starts_with("TZ="); }) > 1 &&
            !firstOfTwiceRefused().empty()) {
            refused_ = firstOfTwiceRefused();
            return;
        }
        for (const auto& f : c.files) {
            const auto path = dir_.write(f.name, f.bytes);
            if (f.size > f.bytes.size()) {
                std::filesystem::resize_file(path, f.size - 1);
                std::ofstream(path, std::ios::binary | std::ios::app) << '\n';
            }
        }
        for (const auto& [name, target] : c.links) {
            std::filesystem::create_directories((dir_.path() / name).parent_path());
            std::filesystem::create_symlink(target, dir_.path() / name);
        }
        for (const auto& name : c.fifos) {
            const auto path = dir_.path() / name;
            std::filesystem::create_directories(path.parent_path());
            test::check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo " + path.string());
            test::Fd reader{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            test::check(reader.get() >= 0, "open " + path.string());
            test::Fd writer{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
            test::check(::write(writer.get(), theirs_.data(), theirs_.size()) == static_cast<ssize_t>(theirs_.size()),
                        "write into " + path.string());
            fifos_.push_back({name, std::move(reader), std::move(writer)});
        }
        for (auto variable : c.env) {
            if (const auto at = variable.find('@'); at != std::string::npos) {
                variable.replace(at, 1, dir_.path().string());
            }
            env_.push_back(variable);
        }
        if (!c.swapped.first.empty()) {
            const auto a = dir_.path() / c.swapped.first;
            const auto b = dir_.path() / c.swapped.second;
            if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0) {
                refused_ = std::string("no exchange of two files here (renameat2: ") + std::strerror(errno) + ")";
                return;
            }
            swapper_ = std::jthread([a, b](const std::stop_token& stop) {
                while (!stop.stop_requested()) {
                    (void)::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
                }
            });
        }
    }

    // A run of `exe` with `args` here, in `env`, killed at `deadline`.
    [[nodiscard]] test::Options options(const std::filesystem::path& exe, std::vector<std::string> args,
                                        std::vector<std::string> env, std::chrono::seconds deadline) const {
        test::Options o{.cwd = dir_.path(), .args = std::move(args), .env = std::move(env), .deadline = deadline};
        o.exe = exe;
        if (onStandardInput_) {
            o.in = test::Stream::readEnd(theirs_);
        }
        return o;
    }

    // The row's environment, with the case's folder in it.
    [[nodiscard]] const std::vector<std::string>& env() const { return env_; }

    // Why the machine refuses the setting; empty where it does not.
    [[nodiscard]] const std::string& refused() const { return refused_; }

    // What of the caller's bytes is gone after `got`: empty where nothing.
    [[nodiscard]] std::string lost(const test::Outcome& got) const {
        std::ostringstream s;
        for (const auto& fifo : fifos_) {
            std::string left(theirs_.size() + 1, '\0');
            const ssize_t n = ::read(fifo.reader.get(), left.data(), left.size());
            left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (left != theirs_) {
                s << left.size() << " of the " << theirs_.size() << " bytes left in the FIFO " << fifo.name << "; ";
            }
            // Put back for the next run.
            test::check(
                ::write(fifo.writer.get(), theirs_.data(), theirs_.size()) == static_cast<ssize_t>(theirs_.size()),
                "write to the FIFO " + fifo.name);
        }
        if (onStandardInput_ && got.in != theirs_) {
            s << got.in.size() << " of the " << theirs_.size() << " bytes left on standard input; ";
        }
        return s.str();
    }

private:
    TempDir dir_;
    std::string theirs_;
    bool onStandardInput_;
    std::vector<std::string> env_;
    struct Fifo {
        std::string name;
        test::Fd reader;
        test::Fd writer;
    };
    std::vector<Fifo> fifos_;
    std::string refused_;
    std::jthread swapper_;  // last: stopped and joined before the folder goes
};

std::string utcStamp(std::time_t t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char s[32];
    return {s, std::strftime(s, sizeof s, "%Y/%m/%d %H:%M:%S", &utc)};
}

// One run of the program: its stamp, and the seconds it ran in.
struct Stamped {
    std::string stamp;
    std::time_t started;
    std::time_t ended;
};

// The program's runs in `setting`, each of which must give the line at once,
// leaving the caller's bytes where they were.
std::vector<Stamped> runProgram(const Zone& c, const Setting& setting) {
    std::vector<Stamped> runs;
    for (int i = 0; i < c.runs; ++i) {
        const auto got = test::run(setting.options(test::program(), {}, setting.env(), std::chrono::seconds(20)));
        EXPECT_FALSE(got.overran) << "killed at the deadline: " << got.describe();
        EXPECT_EQ(got.end, test::exits(1)) << got.describe();
        EXPECT_LT(got.cpu, std::chrono::seconds(2)) << got.describe();
        EXPECT_LE(got.ended - got.started, 2) << got.describe();
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(setting.lost(got), "");
        const std::string tail = " " + message + "\n";
        if (!got.err.ends_with(tail) || got.err.find('\n') != got.err.size() - 1) {
            ADD_FAILURE() << "not the one line of the failure: " << got.describe();
            return {};
        }
        runs.push_back({got.err.substr(0, got.err.size() - tail.size()), got.started, got.ended});
    }
    return runs;
}

// Each run's stamp against zone-stamp `exe` with `args` in `env`, over the
// seconds of all the runs; "none" from it is the program's UTC.
void expectStamps(const std::vector<Stamped>& runs, const Setting& setting, const std::filesystem::path& exe,
                  std::vector<std::string> args, std::vector<std::string> env, const std::string& what) {
    if (runs.empty()) {
        return;
    }
    const std::time_t first = runs.front().started;
    args.push_back(std::to_string(first));
    args.push_back(std::to_string(runs.back().ended));
    const auto ref = test::run(setting.options(exe, args, std::move(env), std::chrono::seconds(5)));
    std::vector<std::string> stamps;
    std::istringstream lines(ref.out);
    for (std::string line; std::getline(lines, line);) {
        stamps.push_back(line == "none" ? utcStamp(first + static_cast<std::time_t>(stamps.size())) : line);
    }
    ASSERT_TRUE(ref.end == test::exits(0) && ref.err.empty() &&
                stamps.size() == static_cast<std::size_t>(runs.back().ended - first + 1))
        << exe << " failed: " << ref.describe();
    for (const auto& run : runs) {
        const auto from = stamps.begin() + (run.started - first);
        const auto to = stamps.begin() + (run.ended - first + 1);
        EXPECT_TRUE(std::find(from, to, run.stamp) != to)
            << "the stamp \"" << run.stamp << "\" is not " << what << ", \"" << *from << "\"";
    }
}

class Zones : public testing::TestWithParam<Zone> {};

// The counts and times of the files made here are big-endian, as the format
// has them, on a host of either order: a row whose file were otherwise would
// still pass, and no longer show what it is there for.
TEST(ZoneFilesMadeHere, HoldTheirNumbersBigEndian) {
    EXPECT_EQ(bigEndian(0x01020304, 4), std::string("\x01\x02\x03\x04"));
    EXPECT_EQ(bigEndian(std::uint64_t{1} << 40, 8), std::string("\0\0\x01\0\0\0\0\0", 8));
}

TEST_P(Zones, ReadAsTheRowSays) {
    const auto& c = GetParam();
    const Setting setting(c);
    if (!setting.refused().empty()) {
        GTEST_SKIP() << setting.refused();
    }
    const auto runs = runProgram(c, setting);
    std::vector<std::string> env;
    std::copy_if(setting.env().begin(), setting.env().end(), std::back_inserter(env),
                 [](const std::string& v) { return !v.starts_with("TZDIR="); });
    const bool followed = library() == "glibc" ? c.followed.glibc : c.followed.musl;
    expectStamps(runs, setting, zoneStamp(),
                 followed ? std::vector<std::string>{} : std::vector<std::string>{"--no-files"}, env,
                 followed ? "the C library's own, without TZDIR" : "the C library's own, opening no file");
}

TEST_P(Zones, ReadAsInASecureProgram) {
    const auto& c = GetParam();
    const auto& secure = secureZoneStamp();
    if (!secure.refused.empty()) {
        GTEST_SKIP() << secure.refused;
    }
    const Setting setting(c);
    if (!setting.refused().empty()) {
        GTEST_SKIP() << setting.refused();
    }
    const auto runs = runProgram(c, setting);
    expectStamps(runs, setting, secure.exe, {"--secure"}, setting.env(), "the C library's own in a secure program");
}

// The line's own zone, the system's or one TZ names; a file of the caller's
// named in place of one; and a zone folder of the caller's, through TZDIR.
INSTANTIATE_TEST_SUITE_P(
    Fatal, Zones,
    testing::Values(
        Zone{.name = "Unset", .env = {}, .followed = both},
        Zone{.name = "UnsetBesideTzdir", .env = {"TZDIR=@/zones"}, .followed = both, .fifos = {"zones/posixrules"}},
        Zone{.name = "Empty", .env = {"TZ="}, .followed = both},
        Zone{.name = "EmptyBesideTzdir",
             .env = {"TZ=", "TZDIR=@/zones"},
             .followed = both,
             .fifos = {"zones/Universal"}},
        Zone{.name = "JustAColon", .env = {"TZ=:"}, .followed = both},
        Zone{.name = "Rule", .env = {"TZ=<+0330>-3:30"}, .followed = both},
        Zone{.name = "Name", .env = {"TZ=Asia/Kathmandu"}, .followed = both},
        Zone{.name = "NameAfterAColonBesideTzdir",
             .env = {"TZ=:Asia/Kolkata", "TZDIR=@/zones"},
             .followed = both,
             .fifos = {"zones/Asia/Kolkata"}},
        // The first TZ counts, as getenv finds it; every TZDIR goes, not the
        // first alone.
        Zone{.name = "TzTwice",
             .env = {"TZ=Asia/Tokyo", "TZ=/proc/self/fd/0"},
             .followed = both,
             .onStandardInput = true},
        Zone{.name = "TzdirTwice",
             .env = {"TZ=Asia/Tokyo", "TZDIR=/usr/share/zoneinfo", "TZDIR=@/zones"},
             .followed = both,
             .fifos = {"zones/Asia/Tokyo"}},
        // A rule with daylight time and no dates, which glibc completes from
        // posixrules in the system's folder, not TZDIR's.
        Zone{.name = "RuleWithNoDatesBesideTzdir",
             .env = {"TZ=AAA3BBB", "TZDIR=@/zones"},
             .followed = both,
             .fifos = {"zones/posixrules"}},
        Zone{.name = "RuleEndingInACommaBesideTzdir",
             .env = {"TZ=AAA3BBB,", "TZDIR=@/zones"},
             .followed = both,
             .links = {{"zones/posixrules", "/proc/self/fd/0"}},
             .onStandardInput = true},
        // A zone of the caller's in TZDIR, found there by glibc once, and
        // posixrules, which it would not read for it.
        Zone{.name = "ZoneInTzdirBesideFifoPosixrules",
             .env = {"TZ=EST5EDT", "TZDIR=@/zones"},
             .followed = both,
             .files = {{"zones/EST5EDT", kolkata}},
             .fifos = {"zones/posixrules"}},
        // glibc reads a path under its zone folder; musl none but
        // /etc/localtime.
        Zone{.name = "EtcLocaltime", .env = {"TZ=/etc/localtime"}, .followed = both},
        Zone{.name = "EtcLocaltimeAfterAColon", .env = {"TZ=:/etc/localtime"}, .followed = both},
        Zone{.name = "PathInTheZoneFolder", .env = {"TZ=/usr/share/zoneinfo/Asia/Kolkata"}, .followed = byGlibc},
        Zone{.name = "PathAfterAColonBesideTzdir",
             .env = {"TZ=:/usr/share/zoneinfo/Asia/Kolkata", "TZDIR=@/zones"},
             .followed = byGlibc,
             .fifos = {"zones/posixrules"}},
        Zone{.name = "TheZoneFolderItself", .env = {"TZ=/usr/share/zoneinfo"}, .followed = byGlibc},
        // A path of the caller's.
        Zone{.name = "PathOutside", .env = {"TZ=@/zone"}, .followed = neither, .files = {{"zone", kolkata}}},
        Zone{.name = "PathAfterAColon", .env = {"TZ=:@/zone"}, .followed = neither, .files = {{"zone", kolkata}}},
        Zone{.name = "PastEtcLocaltime", .env = {"TZ=/etc/localtime/"}, .followed = neither},
        Zone{.name = "RelativePath", .env = {"TZ=./zone"}, .followed = byGlibc, .files = {{"zone", kolkata}}},
        Zone{.name = "Fifo", .env = {"TZ=@/zone"}, .followed = neither, .fifos = {"zone"}},
        Zone{.name = "StandardInput", .env = {"TZ=/proc/self/fd/0"}, .followed = neither, .onStandardInput = true},
        // "../" anywhere keeps glibc from any file, but not from the rule.
        Zone{.name = "RuleWithDotDot", .env = {"TZ=IST-5:30/../zone"}, .followed = byMusl},
        Zone{.name = "RuleWithDaylightAndDotDot", .env = {"TZ=EST5EDT/../zone"}, .followed = byMusl},
        Zone{.name = "RuleWithDotDotBesideTzdir",
             .env = {"TZ=IST-5:30/../zone", "TZDIR=@/zones"},
             .followed = byMusl,
             .files = {{"zones/IST-5:30/zone", kolkata}},
             .fifos = {"zones/zone"}},
        Zone{.name = "NameClimbingOut",
             .env = {"TZ=Asia/../../../..@/zone"},
             .followed = byMusl,
             .files = {{"zone", kolkata}}},
        Zone{.name = "DotDotFirst", .env = {"TZ=../../../..@/zone"}, .followed = neither, .files = {{"zone", kolkata}}},
        Zone{.name = "DotDotUnderTheZoneFolder",
             .env = {"TZ=/usr/share/zoneinfo/../../..@/zone"},
             .followed = neither,
             .files = {{"zone", kolkata}}},
        Zone{.name = "DotDotWithNoSlash", .env = {"TZ=Asia/.."}, .followed = both},
        // Files that glibc's or musl's own reading would die of, wait on,
        // take long over, or read past the end of.
        Zone{.name = "NoTypes", .env = {"TZ=@/zone"}, .followed = neither, .files = {{"zone", noTypes}}},
        Zone{.name = "NoTypesAfterAColon", .env = {"TZ=:@/zone"}, .followed = neither, .files = {{"zone", noTypes}}},
        Zone{.name = "NoTypesInTzdir",
             .env = {"TZ=Here", "TZDIR=@/zones"},
             .followed = both,
             .files = {{"zones/Here", noTypes}}},
        Zone{.name = "SwappedWithAFifo",
             .env = {"TZ=@/zone"},
             .followed = neither,
             .files = {{"zone", kolkata}},
             .fifos = {"other"},
             .swapped = {"zone", "other"},
             .runs = 40},
        Zone{.name = "SwappedWithAFileReadOutside",
             .env = {"TZ=@/zone"},
             .followed = neither,
             .files = {{"zone", kolkata}, {"other", countsPastTheEnd}},
             .swapped = {"zone", "other"},
             .runs = 40},
        Zone{.name = "SparseEndingInANewline",
             .env = {"TZ=@/zone"},
             .followed = neither,
             .files = {{.name = "zone",
                        .bytes = header('2', 0, 0, 0) + header('2', 0, 0, 0),
                        .size = std::uint64_t{2} << 30}}},
        Zone{.name = "TypePastTheTypes",
             .env = {"TZ=@/zone"},
             .followed = neither,
             .files = {{"zone", typePastTheTypes}}}),
    testing::PrintToStringParamName());

}  // namespace
