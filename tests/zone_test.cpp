// The failure line's stamp is the local time of the zone that TZ (and, for
// glibc, TZDIR) names, as the program's C library reads it: zone-stamp, a
// reference built with the program's toolchain (zoneStamp.cpp), is run in the
// same setting and gives the library's own localtime_r. Where the library's
// own reading of that zone waits, takes the caller's bytes or ends the
// process, the program does not hand the zone over: its stamp is in UTC, the
// line comes at once, and the caller's bytes are all still there.

#include "support/check.hpp"
#include "support/child.hpp"
#include "support/fd.hpp"
#include "support/needs.hpp"
#include "support/program.hpp"
#include "support/randomBytes.hpp"
#include "support/streams.hpp"
#include "support/table.hpp"
#include "support/tempDir.hpp"
#include "support/trace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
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

std::string systemZone(const std::string& name) {
    std::ifstream file("/usr/share/zoneinfo/" + name, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), {}};
    if (bytes.empty()) {
        throw std::runtime_error("no zone file /usr/share/zoneinfo/" + name + " (install tzdata)");
    }
    return bytes;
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

// A zone of one type, India's, with no transitions, in both parts, then
// `rule`: what glibc and musl both read as a zone.
std::string india(const std::string& rule) {
    const std::string type = bigEndian(5 * 3600 + 30 * 60, 4) + '\0' + '\0' + "IST" + '\0';
    return header('2', 0, 1, 4) + type + header('2', 0, 1, 4) + type + rule;
}

// New York's standard time until 2000 and daylight time since, and after
// that a rule with daylight time but no dates, for which glibc reads
// posixrules once the time is past the last transition.
std::string sinceTwoThousand() {
    const std::string types = bigEndian(static_cast<std::uint32_t>(-5 * 3600), 4) + '\0' + '\0' +
                              bigEndian(static_cast<std::uint32_t>(-4 * 3600), 4) + '\1' + '\4' + "EST" + '\0' + "EDT" +
                              '\0';
    constexpr std::uint64_t y2000 = 946684800;
    return header('2', 1, 2, 8) + bigEndian(y2000, 4) + '\1' + types + header('2', 1, 2, 8) + bigEndian(y2000, 8) +
           '\1' + types + "\nEST5EDT\n";
}

// One row: a setting, made in the case's folder. The caller's bytes, fewer
// than a zone file's header, wait in each FIFO (from a writer that stays, a
// reader that reads them would wait for more) and, where the row says so, on
// standard input; they must all be there when the run is over.
struct Zone {
    const char* name;
    std::vector<std::string> env;                              // "@" stands for the case's folder
    std::vector<std::pair<std::string, std::string>> files{};  // made in the folder: name, bytes
    std::vector<std::pair<std::string, std::string>> links{};  // made in the folder: name, target
    std::vector<std::string> fifos{};                          // made in the folder
    bool writer = true;            // the FIFOs have a writer, which put the caller's bytes in them
    bool onStandardInput = false;  // standard input is a pipe holding the caller's bytes
    bool unprivileged = false;     // run as nobody where the test runs as root
    std::string shut{};            // a folder, made with the FIFOs in it, that only root may then search
    std::string leased{};          // one of the files, on which the test holds a write lease
    // The FIFOs are made at the bottom of a folder whose path is 4,090 bytes
    // long, for which "%" in env stands: a zone named there is past PATH_MAX.
    bool pastPathMax = false;
    // The zone's file makes musl read outside it, which may end the process
    // or give what lies there: the stamp is UTC with musl, whatever musl's
    // own reading gave in the reference's run.
    bool outsideForMusl = false;
};

// A row's setting in a folder of its own, for one run.
class Setting {
public:
    explicit Setting(const Zone& c) : theirs_(test::randomBytes(20, 7)), unprivileged_(c.unprivileged) {
        for (const auto& [name, bytes] : c.files) {
            (void)dir_.write(name, bytes);
        }
        if (!c.leased.empty()) {
            // A lease that an open breaks signals its holder.
            (void)std::signal(SIGIO, SIG_IGN);
            lease_ = test::Fd{::open((dir_.path() / c.leased).c_str(), O_RDWR | O_CLOEXEC)};
            test::check(lease_.get() >= 0, "open " + c.leased);
            if (::fcntl(lease_.get(), F_SETLEASE, F_WRLCK) != 0) {
                refused_ = std::string("no write lease here (F_SETLEASE: ") + std::strerror(errno) + ")";
            }
        }
        for (const auto& [name, target] : c.links) {
            std::filesystem::create_directories((dir_.path() / name).parent_path());
            std::filesystem::create_symlink(target, dir_.path() / name);
        }
        std::filesystem::path fifoDir = dir_.path();
        if (c.pastPathMax) {
            fifoDir = deepFolder();
        }
        for (const auto& name : c.fifos) {
            const auto path = fifoDir / name;
            std::filesystem::create_directories(path.parent_path());
            test::check(::mkfifo(path.c_str(), 0600) == 0, "mkfifo " + path.string());
            test::Fd reader{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
            test::check(reader.get() >= 0, "open " + path.string());
            if (c.writer) {
                test::Fd writer{::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)};
                test::check(
                    ::write(writer.get(), theirs_.data(), theirs_.size()) == static_cast<ssize_t>(theirs_.size()),
                    "write into " + path.string());
                writers_.push_back(std::move(writer));
            }
            readers_.emplace_back(name, std::move(reader));
        }
        for (auto variable : c.env) {
            for (const auto& [mark, folder] : {std::pair{'%', deep_.string()}, std::pair{'@', dir_.path().string()}}) {
                if (const auto at = variable.find(mark); at != std::string::npos) {
                    variable.replace(at, 1, folder);
                }
            }
            env_.push_back(variable);
        }
        onStandardInput_ = c.onStandardInput;
        if (!c.shut.empty()) {
            shut_ = dir_.path() / c.shut;
            std::filesystem::permissions(shut_, std::filesystem::perms::none);
        }
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    Setting(Setting&&) = delete;
    Setting& operator=(Setting&&) = delete;
    ~Setting() {
        removeDeepFolder();
        std::error_code ignored;
        if (!shut_.empty()) {
            std::filesystem::permissions(shut_, std::filesystem::perms::owner_all, ignored);
        }
    }

    // A run of `exe` here, killed at `deadline`.
    [[nodiscard]] test::Options options(const std::filesystem::path& exe, std::vector<std::string> args,
                                        std::chrono::seconds deadline) const {
        test::Options o{.cwd = dir_.path(), .args = std::move(args), .env = env_, .deadline = deadline};
        o.exe = unprivileged_ ? copy(exe) : exe;
        o.unprivileged = unprivileged_;
        if (onStandardInput_) {
            o.in = test::Stream::readEnd(theirs_);
        }
        return o;
    }

    // Why the machine refuses the setting; empty where it does not.
    [[nodiscard]] const std::string& refused() const { return refused_; }

    // What of the caller's bytes is gone after `got`: empty where nothing.
    [[nodiscard]] std::string lost(const test::Outcome& got) const {
        std::ostringstream s;
        for (const auto& [name, reader] : readers_) {
            std::string left(theirs_.size() + 1, '\0');
            const ssize_t n = ::read(reader.get(), left.data(), left.size());
            left.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
            if (!writers_.empty() && left != theirs_) {
                s << left.size() << " of the " << theirs_.size() << " bytes left in the FIFO " << name << "; ";
            }
        }
        if (onStandardInput_ && got.in != theirs_) {
            s << got.in.size() << " of the " << theirs_.size() << " bytes left on standard input; ";
        }
        return s.str();
    }

private:
    // A copy of `exe` that nobody may run, in a folder nobody may reach.
    [[nodiscard]] std::filesystem::path copy(const std::filesystem::path& exe) const {
        auto to = dir_.path() / "bin" / exe.filename();
        std::filesystem::create_directories(to.parent_path());
        std::filesystem::copy_file(exe, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, std::filesystem::perms::owner_all | std::filesystem::perms::others_read |
                                             std::filesystem::perms::others_exec);
        return to;
    }

    // Made a step at a time: the kernel opens no path of PATH_MAX bytes.
    std::filesystem::path deepFolder() {
        const std::string step(200, 'd');
        deep_ = dir_.path();
        test::Fd at{::open(deep_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        while (deep_.string().size() + 1 + step.size() + 2 <= 4090) {
            test::check(::mkdirat(at.get(), step.c_str(), 0700) == 0, "mkdirat");
            at = test::Fd{::openat(at.get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
            deep_ /= step;
            steps_.push_back(step);
        }
        const std::string last(4090 - deep_.string().size() - 1, 'e');
        test::check(::mkdirat(at.get(), last.c_str(), 0700) == 0, "mkdirat");
        deep_ /= last;
        steps_.push_back(last);
        deepAt_ = test::Fd{::openat(at.get(), last.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
        // The FIFOs go in through the folder's descriptor, under /proc.
        return "/proc/self/fd/" + std::to_string(deepAt_.get());
    }

    // Removed a step at a time too, which TempDir can't do.
    void removeDeepFolder() {
        if (deep_.empty()) {
            return;
        }
        std::vector<test::Fd> at;
        at.emplace_back(::open(dir_.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (const auto& step : steps_) {
            at.emplace_back(::openat(at.back().get(), step.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        for (const auto& [name, reader] : readers_) {
            (void)::unlinkat(at.back().get(), name.c_str(), 0);
        }
        while (!steps_.empty()) {
            at.pop_back();
            (void)::unlinkat(at.back().get(), steps_.back().c_str(), AT_REMOVEDIR);
            steps_.pop_back();
        }
    }

    TempDir dir_;
    std::string theirs_;
    bool unprivileged_;
    bool onStandardInput_ = false;
    std::vector<std::string> env_;
    std::vector<test::Fd> writers_;
    std::vector<std::pair<std::string, test::Fd>> readers_;
    std::filesystem::path deep_;
    std::vector<std::string> steps_;  // of deep_, from the case's folder down
    test::Fd deepAt_;
    std::filesystem::path shut_;
    test::Fd lease_;
    std::string refused_;
};

std::string utcStamp(std::time_t t) {
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char s[32];
    return {s, std::strftime(s, sizeof s, "%Y/%m/%d %H:%M:%S", &utc)};
}

// The stamp of the program's line in `got`, which must come at once.
std::string stampOf(const test::Outcome& got, const Setting& setting) {
    EXPECT_FALSE(got.overran) << "killed at the deadline: " << got.describe();
    EXPECT_EQ(got.end, test::exits(1)) << got.describe();
    EXPECT_LT(got.cpu, std::chrono::seconds(2)) << got.describe();
    EXPECT_LE(got.ended - got.started, 2) << got.describe();
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(setting.lost(got), "");
    const std::string tail = " " + message + "\n";
    if (!got.err.ends_with(tail)) {
        ADD_FAILURE() << "not the line of the failure: " << got.describe();
        return {};
    }
    return got.err.substr(0, got.err.size() - tail.size());
}

// The stamps the program may give for a run from `started` to `ended`: the C
// library's own, where its reading of the zone did no harm in the same
// setting, else UTC's; and what the C library did.
std::pair<std::vector<std::string>, std::string> expectedStamps(const Zone& c, std::time_t started, std::time_t ended) {
    if (c.outsideForMusl && library() == "musl") {
        std::vector<std::string> stamps;
        for (std::time_t t = started; t <= ended; ++t) {
            stamps.push_back(utcStamp(t));
        }
        return {stamps, "UTC: the file makes musl read outside it"};
    }
    const Setting setting(c);
    const auto ref = test::run(
        setting.options(zoneStamp(), {std::to_string(started), std::to_string(ended)}, std::chrono::seconds(3)));
    const std::string lost = setting.lost(ref);
    std::string harm;
    if (ref.overran) {
        harm = "the C library's own reading waits";
    } else if (ref.end.signal != 0) {
        harm = "the C library's own reading ends the process: " + ref.describe();
    } else if (!lost.empty()) {
        harm = "the C library's own reading takes the caller's bytes: " + lost;
    }
    std::vector<std::string> stamps;
    if (harm.empty()) {
        std::istringstream lines(ref.out);
        for (std::string line; std::getline(lines, line);) {
            stamps.push_back(line == "none" ? utcStamp(started + static_cast<std::time_t>(stamps.size())) : line);
        }
        if (ref.end != test::exits(0) || !ref.err.empty() ||
            stamps.size() != static_cast<std::size_t>(ended - started + 1)) {
            ADD_FAILURE() << zoneStamp() << " failed: " << ref.describe();
        }
        return {stamps, "the C library's own stamp"};
    }
    for (std::time_t t = started; t <= ended; ++t) {
        stamps.push_back(utcStamp(t));
    }
    return {stamps, "UTC: " + harm};
}

class Zones : public testing::TestWithParam<Zone> {};

TEST_P(Zones, StampTheLineAsTheCLibraryReadsThem) {
    const auto& c = GetParam();
    if (c.unprivileged) {
        if (const auto why = test::nobodyRefused(); !why.empty()) {
            GTEST_SKIP() << why;
        }
    }
    const Setting setting(c);
    if (!setting.refused().empty()) {
        GTEST_SKIP() << setting.refused();
    }
    const auto got = test::run(setting.options(test::program(), {}, std::chrono::seconds(20)));
    const std::string stamp = stampOf(got, setting);
    const auto [stamps, why] = expectedStamps(c, got.started, got.ended);
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), stamp), stamps.end())
        << "the stamp \"" << stamp << "\" is not " << why << ", \"" << stamps.front() << "\"";
}

const std::string fifoPosixrules = "zones/posixrules";
const Zone fifoByPath{.name = "FifoByPath", .env = {"TZ=@/zones/zone"}, .fifos = {"zones/zone"}};
const Zone zoneRuleWithFifoPosixrules{.name = "ZoneRuleWithFifoPosixrules",
                                      .env = {"TZ=@/zones/Here", "TZDIR=@/zones"},
                                      .files = {{"zones/Here", sinceTwoThousand()}},
                                      .fifos = {fifoPosixrules}};

INSTANTIATE_TEST_SUITE_P(
    Fatal, Zones,
    testing::Values(
        // Zones both C libraries read.
        Zone{.name = "NameInTheSystemFolder", .env = {"TZ=Asia/Kathmandu"}},
        Zone{.name = "NameAfterAColon", .env = {"TZ=:Pacific/Marquesas"}},
        Zone{.name = "Path", .env = {"TZ=/usr/share/zoneinfo/Asia/Kolkata"}},
        Zone{.name = "Rule", .env = {"TZ=<+0330>-3:30"}}, Zone{.name = "Empty", .env = {"TZ="}},
        Zone{.name = "Unset", .env = {}},
        // The first of each variable counts, as getenv finds it.
        Zone{.name = "VariablesTwice",
             .env = {"TZ=Asia/Tokyo", "TZ=/proc/self/fd/0", "TZDIR=/usr/share/zoneinfo", "TZDIR=@/zones"},
             .fifos = {"zones/Asia/Tokyo"},
             .onStandardInput = true},
        // glibc reads posixrules for a rule with daylight time and no dates,
        // from TZDIR; and not for a rule with dates, nor for a zone file
        // whose own rule has dates.
        Zone{.name = "RuleReadingSystemPosixrules", .env = {"TZ=AAA3BBB"}},
        Zone{.name = "RuleWithDatesBesideFifoPosixrules",
             .env = {"TZ=CET-1CEST,M3.5.0,M10.5.0/3", "TZDIR=@/zones"},
             .fifos = {fifoPosixrules}},
        Zone{.name = "NameInTzdirBesideFifoPosixrules",
             .env = {"TZ=Here", "TZDIR=@/zones"},
             .files = {{"zones/Here", systemZone("Asia/Kolkata")}},
             .fifos = {fifoPosixrules}},
        Zone{.name = "RuleWhereTzdirCantBeOpened", .env = {"TZ=EST5EDT", "TZDIR=@/missing"}},
        Zone{.name = "RuleWhereTzdirCantBeSearched",
             .env = {"TZ=EST5EDT", "TZDIR=@/shut"},
             .fifos = {"shut/EST5EDT", "shut/posixrules"},
             .unprivileged = true,
             .shut = "shut"},
        // The name joined to TZDIR is past PATH_MAX: no file for glibc, which
        // reads the value as a rule.
        Zone{.name = "NamePastPathMax", .env = {"TZ=IST-5:30", "TZDIR=%"}, .fifos = {"IST-5:30"}, .pastPathMax = true},
        // musl's own lookup: it reads no TZDIR, reads a value that looks like
        // a rule as a rule, and a path that starts with '.' as a file.
        Zone{.name = "ValueLikeARuleNamingAFifo", .env = {"TZ=EST5EDT", "TZDIR=@/zones"}, .fifos = {"zones/EST5EDT"}},
        Zone{.name = "FifoByNameInTzdir", .env = {"TZ=Asia/Tokyo", "TZDIR=@/zones"}, .fifos = {"zones/Asia/Tokyo"}},
        Zone{.name = "RelativePath", .env = {"TZ=./here"}, .files = {{"here", systemZone("Asia/Kolkata")}}},
        // Zones that are not regular files.
        fifoByPath,
        Zone{.name = "FifoWithNoWriter", .env = {"TZ=@/zones/zone"}, .fifos = {"zones/zone"}, .writer = false},
        // glibc reads an empty TZ as the zone "Universal".
        Zone{.name = "FifoAsTheEmptyZone", .env = {"TZ=", "TZDIR=@/zones"}, .fifos = {"zones/Universal"}},
        Zone{.name = "StandardInput", .env = {"TZ=/proc/self/fd/0"}, .onStandardInput = true},
        Zone{.name = "Device", .env = {"TZ=/dev/zero"}},
        // glibc's open waits for the lease to break (lease-break-time, 45 s
        // by default).
        Zone{.name = "UnderAWriteLease",
             .env = {"TZ=@/zones/Here"},
             .files = {{"zones/Here", systemZone("Asia/Kolkata")}},
             .leased = "zones/Here"},
        // posixrules that is not a regular file, for a rule and for a zone
        // file whose own rule has no dates.
        Zone{.name = "RuleWithFifoPosixrules", .env = {"TZ=EST5EDT", "TZDIR=@/zones"}, .fifos = {fifoPosixrules}},
        Zone{.name = "RuleWithPosixrulesOnStandardInput",
             .env = {"TZ=AAA3BBB", "TZDIR=@/zones"},
             .links = {{"zones/posixrules", "/proc/self/fd/0"}},
             .onStandardInput = true},
        zoneRuleWithFifoPosixrules,
        // Zone files whose counts run past their end, in the first part and in
        // the second; and one whose rule has no newline before it.
        Zone{.name = "CountsPastTheEnd",
             .env = {"TZ=@/zone"},
             .files = {{"zone", header('1', 1U << 24, 1, 4) + std::string(16, '\0')}},
             .outsideForMusl = true},
        Zone{.name = "SecondCountsPastTheEnd",
             .env = {"TZ=@/zone"},
             .files = {{"zone", india("").substr(0, 54) + header('2', 1U << 20, 1, 4) + std::string(20, '\0') +
                                    "\nIST-5:30\n"}},
             .outsideForMusl = true},
        Zone{.name = "NoNewlineBeforeTheRule",
             .env = {"TZ=@/zone"},
             .files = {{"zone", india("IST-5:30\n")}},
             .outsideForMusl = true}),
    testing::PrintToStringParamName());

// Where the check of a zone can't be made, the zone is not handed to the C
// library, and the stamp is UTC. One call of the check's fails: its open of
// `file` with `flag` (glibc's own opens of a zone use neither O_PATH nor
// O_NONBLOCK), or the first `call` on what that open gave, found in a run
// without the fault (where the emulator's own calls are in the trace too).
struct Refusal {
    const char* name;
    Zone zone;
    std::string file;  // the end of the path the check opens
    std::string flag;
    std::string call;  // "openat" (or open): that open; "read": the first read of it
    std::string error;
};

// The system call of that call, as strace names it, and its place among the
// calls of that system call in `trace` (strace's count for its when=), from
// 1; 0 where there is none.
std::pair<std::string, std::size_t> placeOf(const Refusal& c, const std::string& trace) {
    std::istringstream lines(trace);
    std::map<std::string, std::size_t> seen;
    std::string opened;  // "read(FD," where the check's open gave FD
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(0, line.find('('));
        const std::size_t n = ++seen[name];
        const bool marked = (name == "open" || name == "openat") && line.find(c.file + "\", ") != std::string::npos &&
                            line.find(c.flag) != std::string::npos;
        if (marked && c.call == "openat") {
            return {name, n};
        }
        if (marked && line.rfind(" = ") != std::string::npos) {
            opened = "read(" + line.substr(line.rfind(" = ") + 3) + ",";
        } else if (!opened.empty() && line.starts_with(opened)) {
            return {name, n};
        }
    }
    return {"", 0};
}

class ZoneChecks : public test::NeedsStrace<testing::TestWithParam<Refusal>> {};

TEST_P(ZoneChecks, ThatFailGiveUtc) {
    const auto& c = GetParam();
    const std::vector<std::string> trace{"-e", "trace=" + test::straceNames("openat") + ",read"};
    std::pair<std::string, std::size_t> place;
    {
        const Setting setting(c.zone);
        const auto calls = test::runTraced(setting.options(test::program(), {}, std::chrono::seconds(20)), trace).trace;
        place = placeOf(c, calls.text);
        ASSERT_NE(place.second, 0U) << "no " << c.call << " of " << c.file << " opened with " << c.flag << ":\n"
                                    << calls.text;
    }
    const Setting setting(c.zone);
    const auto [got, calls] =
        test::runTraced(setting.options(test::program(), {}, std::chrono::seconds(20)), trace,
                        {place.first + ":error=" + c.error + ":when=" + std::to_string(place.second)});
    const auto injected = calls.of(c.call);
    ASSERT_TRUE(std::any_of(injected.begin(), injected.end(), [](const test::Call& call) { return call.injected(); }))
        << calls.text;
    const std::string stamp = stampOf(got, setting);
    bool utc = false;
    for (std::time_t t = got.started; t <= got.ended; ++t) {
        utc = utc || stamp == utcStamp(t);
    }
    EXPECT_TRUE(utc) << "the stamp \"" << stamp << "\" is not UTC's\n" << calls.text;
}

INSTANTIATE_TEST_SUITE_P(FatalStrace, ZoneChecks,
                         testing::Values(Refusal{.name = "ZoneOpen",
                                                 .zone = fifoByPath,
                                                 .file = "zones/zone",
                                                 .flag = "O_PATH",
                                                 .call = "openat",
                                                 .error = "EMFILE"},
                                         Refusal{.name = "ZoneOpenForReading",
                                                 .zone = zoneRuleWithFifoPosixrules,
                                                 .file = "zones/Here",
                                                 .flag = "O_NONBLOCK",
                                                 .call = "openat",
                                                 .error = "EMFILE"},
                                         Refusal{.name = "ZoneRead",
                                                 .zone = zoneRuleWithFifoPosixrules,
                                                 .file = "zones/Here",
                                                 .flag = "O_NONBLOCK",
                                                 .call = "read",
                                                 .error = "EIO"}),
                         testing::PrintToStringParamName());

}  // namespace
