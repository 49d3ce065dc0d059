#include "platform/zoneFiles.hpp"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// No function of the C library is called here that the program did not call
// already, nor a string function: each one more is one more for the dynamic
// loader to bind as the program starts, failure or not.

namespace platform {

namespace {

// The value of the variable that `name` ("TZ=") starts, as getenv finds it;
// nullptr where it is not set.
const char* variable(char* const* env, const char* name) noexcept {
    for (; env != nullptr && *env != nullptr; ++env) {
        const char* value = *env;
        const char* wanted = name;
        while (*wanted != '\0' && *value == *wanted) {
            ++value;
            ++wanted;
        }
        if (*wanted == '\0') {
            return value;
        }
    }
    return nullptr;
}

std::size_t length(const char* s) noexcept {
    std::size_t n = 0;
    while (s[n] != '\0') {
        ++n;
    }
    return n;
}

bool isLetter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// `dir`, a slash and `name`, in `to`, as the C library joins them; nullptr
// where that is PATH_MAX bytes or more, which the kernel opens as no file.
const char* join(char (&to)[PATH_MAX], const char* dir, const char* name) noexcept {
    std::size_t n = 0;
    for (const char* part : {dir, "/", name}) {
        for (; *part != '\0'; ++part) {
            if (n == PATH_MAX - 1) {
                return nullptr;
            }
            to[n++] = *part;
        }
    }
    to[n] = '\0';
    return to;
}

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    [[nodiscard]] int get() const noexcept { return fd_; }

private:
    int fd_;
};

// What is at a path where the C library would open a zone's file.
enum class Found {
    nothing,     // no file it could open: the path's own answer, which its open meets the same way
    regular,     // a regular file, now open for reading
    notRegular,  // a FIFO, socket, device or directory, left unopened
    unknown,     // the check could not be made
};

bool isNoFile(int e) noexcept {
    return e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == ELOOP || e == EACCES;
}

// Opens `path` into `file` where it is a regular file, and tells its size.
Found openRegular(const char* path, Descriptor& file, std::uint64_t& size) noexcept {
    struct stat st {};
    {
        // O_PATH reads nothing and waits for nothing: no FIFO's writer is let
        // go, no device's driver is asked.
        const Descriptor handle{::open(path, O_PATH | O_CLOEXEC)};
        if (handle.get() < 0) {
            return isNoFile(errno) ? Found::nothing : Found::unknown;
        }
        if (::fstat(handle.get(), &st) != 0) {
            return Found::unknown;
        }
        if (!S_ISREG(st.st_mode)) {
            return Found::notRegular;
        }
    }
    // Not blocking: a file under another process's write lease is refused at
    // once instead of waited for until the lease breaks.
    file = Descriptor{::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.get() < 0) {
        return isNoFile(errno) ? Found::nothing : Found::unknown;
    }
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return Found::unknown;  // it changed between the two opens
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return Found::regular;
}

// The `n` bytes at `offset`, which the caller knows the file to hold; false
// where they can't be read.
bool readAt(int fd, std::uint64_t offset, unsigned char* to, std::size_t n) noexcept {
    // The system call: the program calls neither lseek nor pread otherwise.
    if (offset > LONG_MAX || ::syscall(SYS_lseek, fd, static_cast<long>(offset), SEEK_SET) < 0) {
        return false;
    }
    while (n > 0) {
        const ssize_t got = ::read(fd, to, n);
        if (got <= 0) {
            return false;
        }
        to += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// A zone file's header: "TZif", its version, 15 bytes unused, and six counts
// of 4 bytes, big-endian.
constexpr std::size_t headerSize = 44;
enum Count : std::size_t { utcFlags, standardFlags, leaps, transitions, types, chars };

std::uint32_t count(const unsigned char (&header)[headerSize], Count which) noexcept {
    const unsigned char* p = header + 20 + 4 * which;
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool isZoneHeader(const unsigned char (&header)[headerSize]) noexcept {
    return header[0] == 'T' && header[1] == 'Z' && header[2] == 'i' && header[3] == 'f';
}

// glibc's grammar of a rule, as far as it tells whether glibc reads
// posixrules for it: a name, an offset, a daylight time's name and maybe its
// offset, and then no dates. A name is three letters or more, or three or
// more letters, digits and signs between < and >.
bool skipName(const char*& p) noexcept {
    const char* q = p;
    while (isLetter(*q)) {
        ++q;
    }
    if (q - p >= 3) {
        p = q;
        return true;
    }
    if (*p != '<') {
        return false;
    }
    for (q = p + 1; isLetter(*q) || isDigit(*q) || *q == '+' || *q == '-'; ++q) {
    }
    if (*q != '>' || q - p - 1 < 3) {
        return false;
    }
    p = q + 1;
    return true;
}

// A number as glibc reads one with scanf's %hu: blanks, a sign, digits.
bool skipNumber(const char*& p) noexcept {
    const char* q = p;
    while (*q == ' ' || (*q >= '\t' && *q <= '\r')) {
        ++q;
    }
    if (*q == '+' || *q == '-') {
        ++q;
    }
    if (!isDigit(*q)) {
        return false;
    }
    while (isDigit(*q)) {
        ++q;
    }
    p = q;
    return true;
}

// A sign and hours[:minutes[:seconds]]: the standard time's must be there,
// the daylight time's may not be.
bool skipOffset(const char*& p, bool standard) noexcept {
    if (standard && *p != '+' && *p != '-' && !isDigit(*p)) {
        return false;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!skipNumber(p)) {
        return !standard;
    }
    for (int more = 0; more < 2 && *p == ':'; ++more) {
        const char* q = p + 1;
        if (!skipNumber(q)) {
            break;
        }
        p = q;
    }
    return true;
}

bool readsDefaultRules(const char* rule) noexcept {
    const char* p = rule;
    if (!skipName(p) || !skipOffset(p, true) || *p == '\0' || !skipName(p)) {
        return false;
    }
    skipOffset(p, false);
    return *p == '\0' || (p[0] == ',' && p[1] == '\0');
}

enum class Rules { no, yes, unknown };

// Whether the rule at the end of the zone file `fd` is one that sends glibc
// to posixrules: its bytes are where glibc's reading of the counts finds
// them, from a newline to the file's last byte.
Rules footerReadsDefaultRules(int fd, std::uint64_t size) noexcept {
    // The arithmetic is glibc's, with its types: a count is a signed 32-bit
    // number widened to size_t, and a sum wraps as glibc's does.
    const auto widened = [](std::uint32_t n) { return static_cast<std::size_t>(static_cast<std::int32_t>(n)); };
    unsigned char header[headerSize];
    if (size < headerSize) {
        return Rules::no;
    }
    if (size > SIZE_MAX) {
        return Rules::yes;  // past what glibc's sizes hold here: checked as one that might
    }
    if (!readAt(fd, 0, header, headerSize)) {
        return Rules::unknown;
    }
    const auto typeCount = widened(count(header, types));
    if (!isZoneHeader(header) || header[4] == '\0' || widened(count(header, standardFlags)) > typeCount ||
        widened(count(header, utcFlags)) > typeCount) {
        return Rules::no;  // no zone, or version 1, which has no rule
    }
    const auto skip = widened(count(header, transitions)) * 5 + widened(count(header, types)) * 6 +
                      widened(count(header, chars)) + widened(count(header, leaps)) * 8 +
                      widened(count(header, standardFlags)) + widened(count(header, utcFlags));
    // fseek's offset is a long.
    const std::int64_t at = std::int64_t{headerSize} + static_cast<long>(skip);
    if (at < 0 || static_cast<std::uint64_t>(at) + headerSize > size) {
        return Rules::no;
    }
    if (!readAt(fd, static_cast<std::uint64_t>(at), header, headerSize)) {
        return Rules::unknown;
    }
    const std::size_t standard = widened(count(header, standardFlags));
    const std::size_t utc = widened(count(header, utcFlags));
    const std::size_t leapCount = widened(count(header, leaps));
    const std::size_t data =
        widened(count(header, transitions)) * 9 + widened(count(header, types)) * 6 + widened(count(header, chars));
    const std::uint64_t rest = size - static_cast<std::uint64_t>(at) - headerSize;
    if (!isZoneHeader(header) || standard > widened(count(header, types)) || utc > widened(count(header, types)) ||
        rest < data) {
        return Rules::no;
    }
    auto left = static_cast<std::size_t>(rest - data);
    if (leapCount > SIZE_MAX / 12 || left < leapCount * 12 || left - leapCount * 12 < standard) {
        return Rules::no;
    }
    left -= leapCount * 12 + standard;
    if (left == 0 || left - 1 < utc || left - 1 - utc == 0) {
        return Rules::no;
    }
    // The rule: the bytes after the newline that ends the data, up to the
    // file's last, read as a string.
    const std::size_t ruleSize = left - 1 - utc - 1;
    unsigned char rule[256];
    if (ruleSize + 2 > sizeof rule) {
        return Rules::yes;  // longer than any rule: checked as one that might
    }
    if (!readAt(fd, size - ruleSize - 2, rule, ruleSize + 1)) {
        return Rules::unknown;
    }
    if (rule[0] != '\n') {
        return Rules::no;
    }
    *(rule + ruleSize + 1) = '\0';
    return readsDefaultRules(reinterpret_cast<const char*>(rule + 1)) ? Rules::yes : Rules::no;
}

// glibc's lookup: TZ unset is /etc/localtime, an empty TZ "Universal", and a
// leading ':' is dropped; a relative name is taken from TZDIR, or else from
// /usr/share/zoneinfo. Where that is no file, the value is read as a rule.
[[maybe_unused]] bool glibcZoneIsSafe(char* const* env) noexcept {
    const char* tz = variable(env, "TZ=");
    const char* name = tz == nullptr ? "/etc/localtime" : *tz == '\0' ? "Universal" : tz;
    if (*name == ':') {
        ++name;
    }
    const char* dir = variable(env, "TZDIR=");
    if (dir == nullptr || *dir == '\0') {
        dir = "/usr/share/zoneinfo";
    }
    // Only a set TZ is read as a rule.
    bool defaultRules = tz != nullptr && readsDefaultRules(name);
    char joined[PATH_MAX];
    const char* path = *name == '\0' ? nullptr : *name == '/' ? name : join(joined, dir, name);
    if (path != nullptr) {
        Descriptor file;
        std::uint64_t size = 0;
        switch (openRegular(path, file, size)) {
            case Found::nothing:
                break;
            case Found::regular:
                switch (footerReadsDefaultRules(file.get(), size)) {
                    case Rules::no:
                        break;
                    case Rules::yes:
                        defaultRules = true;
                        break;
                    case Rules::unknown:
                        return false;
                }
                break;
            case Found::notRegular:
            case Found::unknown:
                return false;
        }
    }
    if (defaultRules && (path = join(joined, dir, "posixrules")) != nullptr) {
        Descriptor file;
        std::uint64_t size = 0;
        const Found found = openRegular(path, file, size);
        return found == Found::nothing || found == Found::regular;
    }
    return true;
}

// Whether musl reads TZ's value `s` as a rule, not as a file's name: a name
// (letters, or anything between < and >) followed by an offset's sign or
// digit, or the name UTC or GMT.
bool muslReadsAsRule(const char* s) noexcept {
    const char* name = s;
    std::size_t n = 0;
    if (*s == '<') {
        ++name;
        while (name[n] != '\0' && name[n] != '>') {
            ++n;
        }
    } else {
        while (isLetter(name[n])) {
            ++n;
        }
    }
    const char* p = name + n + (*s == '<' && name[n] == '>' ? 1 : 0);
    const bool utc = n == 3 && ((name[0] == 'U' && name[1] == 'T' && name[2] == 'C') ||
                                (name[0] == 'G' && name[1] == 'M' && name[2] == 'T'));
    return p != s && (*p == '+' || *p == '-' || isDigit(*p) || utc);
}

// Whether musl reads the zone file `fd` within its bounds: where the counts
// in its headers put its data, and, where it ends in a newline, the newline
// before its rule, which musl looks for from the end backwards.
bool muslReadsWithin(int fd, std::uint64_t size) noexcept {
    unsigned char header[headerSize];
    if (size < headerSize) {
        return true;  // musl reads no zone from it
    }
    if (!readAt(fd, 0, header, headerSize)) {
        return false;
    }
    if (!isZoneHeader(header)) {
        return true;
    }
    // musl multiplies counts in 32 bits: in a file below 4 GiB no product
    // that fits it has wrapped.
    if (size >= std::uint64_t{1} << 32) {
        return false;
    }
    // musl takes any version but '1' for one with a second header.
    const bool second = header[4] != '1';
    std::uint64_t times = headerSize;  // where the transitions' times start
    if (second) {
        const std::uint64_t secondHeader = headerSize + count(header, utcFlags) + count(header, standardFlags) +
                                           std::uint64_t{8} * count(header, leaps) +
                                           std::uint64_t{5} * count(header, transitions) +
                                           std::uint64_t{6} * count(header, types) + count(header, chars);
        if (secondHeader + headerSize > size || !readAt(fd, secondHeader, header, headerSize)) {
            return false;
        }
        times = secondHeader + headerSize;
    }
    const std::uint64_t indices = times + (second ? 8U : 4U) * std::uint64_t{count(header, transitions)};
    const std::uint64_t kinds = indices + count(header, transitions);
    if (kinds + std::uint64_t{6} * count(header, types) > size) {
        return false;
    }
    unsigned char last[256];
    if (!readAt(fd, size - 1, last, 1)) {
        return false;
    }
    if (last[0] != '\n') {
        return true;
    }
    for (std::uint64_t end = size - 1; end > 0;) {
        const std::uint64_t from = end > sizeof last ? end - sizeof last : 0;
        if (!readAt(fd, from, last, static_cast<std::size_t>(end - from))) {
            return false;
        }
        for (std::uint64_t i = end - from; i > 0; --i) {
            if (*(last + i - 1) == '\n') {
                return true;
            }
        }
        end = from;
    }
    return false;
}

// musl's lookup: TZ unset is /etc/localtime, and an empty TZ, one longer than
// PATH_MAX + 1 or one that reads as a rule opens no file; a leading ':' is
// dropped; a path (starting with '/' or '.') is taken as it is, and another
// name, if it has no '.' and fits NAME_MAX, from the first of musl's folders
// that holds a file it can map. TZDIR is not read.
[[maybe_unused]] bool muslZoneIsSafe(char* const* env) noexcept {
    const char* s = variable(env, "TZ=");
    if (s == nullptr) {
        s = "/etc/localtime";
    }
    if (*s == '\0' || length(s) > PATH_MAX + 1 || (*s != ':' && muslReadsAsRule(s))) {
        return true;
    }
    if (*s == ':') {
        ++s;
    }
    const bool path = *s == '/' || *s == '.';
    if (!path) {
        for (const char* c = s; *c != '\0'; ++c) {
            if (*c == '.') {
                return true;
            }
        }
        if (length(s) > NAME_MAX) {
            return true;
        }
    }
    // One string, so that the folders need no table of pointers to relocate
    // as the program starts.
    const char* folder = "/usr/share/zoneinfo\0/share/zoneinfo\0/etc/zoneinfo\0";
    for (; *folder != '\0'; folder += length(folder) + 1) {
        char joined[PATH_MAX];
        Descriptor file;
        std::uint64_t size = 0;
        const char* const at = path ? s : join(joined, folder, s);
        switch (at == nullptr ? Found::nothing : openRegular(at, file, size)) {
            case Found::regular:
                // musl maps no empty file.
                if (size > 0) {
                    return muslReadsWithin(file.get(), size);
                }
                break;
            case Found::nothing:
            case Found::notRegular:
                break;
            case Found::unknown:
                return false;
        }
        if (path) {
            break;
        }
    }
    return true;
}

}  // namespace

bool zoneIsSafeToRead(char* const* env) noexcept {
#ifdef __GLIBC__
    return glibcZoneIsSafe(env);
#else
    return muslZoneIsSafe(env);
#endif
}

}  // namespace platform
