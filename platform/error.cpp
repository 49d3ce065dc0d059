#include "platform/error.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform {

namespace {

bool isUpper(char c) noexcept {
    return c >= 'A' && c <= 'Z';
}

#ifndef INPUT_ECHO_HAVE_STRERRORDESC_NP
// strerror_r has two forms, and the C library declares one: the XSI one fills
// the buffer and returns 0 or an error number, the GNU one returns the text,
// in the buffer or not. Overloads on its result pick the one declared.
[[maybe_unused]] const char* described(int status, const char* buffer) noexcept {
    return status == 0 ? buffer : nullptr;
}

[[maybe_unused]] const char* described(const char* text, const char* /*buffer*/) noexcept {
    return text;
}

using Text = std::array<char, 128>;

// strerror_r's text for `code`, in `buffer` or not; nullptr where it has none.
[[maybe_unused]] const char* describedInto(Text& buffer, int code) noexcept {
    return described(::strerror_r(code, buffer.data(), buffer.size()), buffer.data());
}
#endif

}  // namespace

void Message::append(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), data_.size() - size_);
    std::copy_n(text.data(), n, data_.data() + size_);
    size_ += n;
}

void appendDescription(Message& to, int code) noexcept {
#ifdef INPUT_ECHO_HAVE_STRERRORDESC_NP
    // strerrordesc_np, unlike strerror, neither translates nor shares a
    // buffer. Here, with one thread and no locale set, strerror would give the
    // same texts, but binding it at start-up costs more where every symbol is
    // bound then, as in the package (bench/README.md).
    const char* desc = ::strerrordesc_np(code);
#else
    // Where it is missing, strerror_r neither shares a buffer; the program
    // sets no locale, so the text is not translated either. For a number it
    // has no text for, musl gives its text for 0, "No error information",
    // which would lose the number.
    Text buffer{};
    Text zero{};
    const char* desc = describedInto(buffer, code);
    const char* none = describedInto(zero, 0);
    if (code != 0 && desc != nullptr && none != nullptr && std::string_view(desc) == none) {
        desc = nullptr;
    }
#endif
    if (desc == nullptr || *desc == '\0') {
        std::array<char, 16> digits{};
        auto* const end = std::to_chars(digits.begin(), digits.end(), code).ptr;
        to.append("unknown error ");
        to.append({digits.data(), static_cast<std::size_t>(end - digits.data())});
        return;
    }
    appendLowered(to, desc);
}

void appendLowered(Message& to, std::string_view description) noexcept {
    const std::string_view firstWord{description.begin(), std::ranges::find(description, ' ')};
    if (firstWord.empty() || std::any_of(firstWord.begin() + 1, firstWord.end(), isUpper)) {
        to.append(description);
        return;
    }
    const char first = firstWord.front();
    const char lower[] = {isUpper(first) ? static_cast<char>(first - 'A' + 'a') : first};
    to.append({lower, 1});
    description.remove_prefix(1);
    to.append(description);
}

Message Error::text() const noexcept {
    Message m;
    m.append(op);
    m.append(" ");
    m.append(path);
    m.append(": ");
    appendDescription(m, code);
    return m;
}

}  // namespace platform
