#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform {

// Bytes that nothing changes or frees while the process lives, so that their
// pages may be lent to a pipe. Only Buffer::release makes them.
class KeptText {
public:
    [[nodiscard]] std::string_view view() const noexcept { return bytes_; }

private:
    friend class Buffer;
    explicit KeptText(std::string_view bytes) noexcept : bytes_(bytes) {}
    std::string_view bytes_;
};

// A growable byte buffer in memory of its own mapping. Growing it moves page
// tables, not bytes, so a large input is never held twice.
class Buffer {
public:
    // The system's page size, which the capacity and the populated range are
    // whole numbers of: 4 KiB on most systems, 64 KiB on some arm64 and
    // ppc64el ones.
    [[nodiscard]] static std::size_t pageSize() noexcept;
    // Linux's page sizes are powers of two, of 256 KiB at most.
    static constexpr std::size_t largestPage = std::size_t{256} << 10;
    // The most a buffer holds: pointer differences within it must fit in
    // ptrdiff_t, which on a 32-bit target is 2 GiB. Whole pages of any size.
    static constexpr std::size_t maxSize = PTRDIFF_MAX / largestPage * largestPage;

    // The capacity, in whole pages, that holds `size` bytes and `n` more; 0 when
    // that would pass maxSize.
    [[nodiscard]] static std::size_t capacityFor(std::size_t size, std::size_t n) noexcept {
        if (size > maxSize || n > maxSize - size) {
            return 0;
        }
        return toPages(size + n);
    }

    // A capacity of whole pages doubled, or maxSize where doubling would pass it.
    [[nodiscard]] static constexpr std::size_t doubled(std::size_t capacity) noexcept {
        return capacity > maxSize / 2 ? maxSize : capacity * 2;
    }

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

    // Hands the bytes over for the rest of the process: the buffer lets go of
    // its mapping, which nothing then unmaps or writes.
    [[nodiscard]] KeptText release() && noexcept;

private:
    // `n` rounded up to whole pages; `n` is at most maxSize, so this can't wrap.
    [[nodiscard]] static std::size_t toPages(std::size_t n) noexcept {
        const std::size_t page = pageSize();
        return (n + page - 1) / page * page;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace platform
