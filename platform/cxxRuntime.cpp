// The C++ runtime's entry points that its headers call from the program's
// code, defined here because the program is linked without that runtime
// (CMakeLists.txt says why). Each ends the process, as the runtime's own does
// where nothing catches; the program throws nothing.

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include <sys/uio.h>
#include <unistd.h>

namespace {

iovec piece(const char* text, std::size_t size) noexcept {
    // writev only reads the bytes; its iovec holds them all the same as mutable.
    return {const_cast<char*>(text), size};  // NOLINT(cppcoreguidelines-pro-type-const-cast)
}

iovec piece(const char* text) noexcept {
    return piece(text, std::strlen(text));
}

}  // namespace

// NOLINTBEGIN(cert-dcl58-cpp,cert-dcl37-c,cert-dcl51-cpp,bugprone-reserved-identifier): the
// names the C++ library's headers declare and call.
namespace std {

// A check of _GLIBCXX_ASSERTIONS that failed: told on standard error as the
// runtime tells it, "file:line: function: Assertion 'condition' failed.", in
// one request; then abort.
void __glibcxx_assert_fail(const char* file, int line, const char* function, const char* condition) noexcept {
    std::array<char, 16> digits{};
    const char* const end = std::to_chars(digits.begin(), digits.end(), line).ptr;
    const std::array parts = {
        piece(file),      piece(":"),           piece(digits.data(), static_cast<std::size_t>(end - digits.data())),
        piece(": "),      piece(function),      piece(": Assertion '"),
        piece(condition), piece("' failed.\n"),
    };
    // Best effort: the abort is what tells the caller; a failed write changes nothing.
    [[maybe_unused]] const ssize_t told = ::writev(STDERR_FILENO, parts.data(), static_cast<int>(parts.size()));
    std::abort();
}

}  // namespace std
// NOLINTEND(cert-dcl58-cpp,cert-dcl37-c,cert-dcl51-cpp,bugprone-reserved-identifier)
