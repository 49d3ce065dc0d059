#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace platform {

// A growable byte buffer in memory of its own mapping. Growing it moves page
// tables, not bytes, so a large input is never held twice.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer();

    // Makes room for at least `n` more bytes; returns 0 or errno (ENOMEM).
    [[nodiscard]] int reserve(std::size_t n) noexcept;

    // Backs the next `n` bytes of spare room with memory now, in one call,
    // instead of one page fault per page as they are filled. Only advice:
    // where the system can't, the pages are faulted in as before.
    void populate(std::size_t n) noexcept;

    // The room after the bytes held so far.
    [[nodiscard]] std::span<char> spare() noexcept { return {data_ + size_, capacity_ - size_}; }

    // Counts `n` bytes written into spare() as held.
    void commit(std::size_t n) noexcept { size_ += n; }

    [[nodiscard]] std::string_view view() const noexcept { return {data_, size_}; }
    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    // Hands the bytes over for the rest of the process: the buffer lets go of
    // its mapping, which nothing then unmaps or writes.
    [[nodiscard]] std::string_view release() && noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
