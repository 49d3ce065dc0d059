#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace platform {

// A short text held in place, so that a failure can still be told when the
// heap is exhausted. What does not fit is cut off.
class Message {
public:
    static constexpr std::size_t capacity = 512;

    void append(std::string_view text) noexcept;
    [[nodiscard]] std::string_view view() const noexcept { return {data_.data(), size_}; }

private:
    std::array<char, capacity> data_{};
    std::size_t size_ = 0;
};

// The system's description of an errno value, lower-cased as it appears in
// messages: "no such file or directory".
void appendDescription(Message& to, int code) noexcept;

// A description as it reads inside a message: its first letter lowered,
// unless another letter of its first word is upper case, which makes the word
// an acronym ("I/O error", "RFS specific error") that stays as it is.
void appendLowered(Message& to, std::string_view description) noexcept;

// A failed operation: the operation word, the path it was given and errno.
// Empty (false) on success. `op` and `path` must outlive the value.
struct Error {
    std::string_view op;
    std::string_view path;
    int code = 0;

    explicit operator bool() const noexcept { return code != 0; }

    // "op path: description"
    [[nodiscard]] Message text() const noexcept;
};

}  // namespace platform
