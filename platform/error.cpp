#include "platform/error.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace platform {

void Message::append(std::string_view text) noexcept {
    const std::size_t n = std::min(text.size(), data_.size() - size_);
    std::copy_n(text.data(), n, data_.data() + size_);
    size_ += n;
}

void appendDescription(Message& to, int code) noexcept {
    // strerrordesc_np, unlike strerror, neither translates nor shares a buffer.
    const char* desc = ::strerrordesc_np(code);
    if (desc == nullptr || *desc == '\0') {
        std::array<char, 16> digits{};
        auto* const end = std::to_chars(digits.begin(), digits.end(), code).ptr;
        to.append("unknown error ");
        to.append({digits.data(), static_cast<std::size_t>(end - digits.data())});
        return;
    }
    const char first = desc[0];
    const char lower[] = {first >= 'A' && first <= 'Z' ? static_cast<char>(first - 'A' + 'a') : first};
    to.append({lower, 1});
    to.append(desc + 1);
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
