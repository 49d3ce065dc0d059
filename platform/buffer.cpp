#include "platform/buffer.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// The advice to back a range with memory now (Linux 5.14), which some C
// libraries' headers don't name yet; a kernel without it refuses it, and the
// pages are then faulted in as they are filled.
#ifdef MADV_POPULATE_WRITE
constexpr int populateWrite = MADV_POPULATE_WRITE;
#else
constexpr int populateWrite = 23;
#endif

}  // namespace

std::size_t Buffer::pageSize() noexcept {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

Buffer::Buffer(Buffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        Buffer old(std::move(*this));
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

Buffer::~Buffer() {
    if (data_ != nullptr) {
        ::munmap(data_, capacity_);
    }
}

int Buffer::reserve(std::size_t n) noexcept {
    if (capacity_ - size_ >= n) {
        return 0;
    }
    const std::size_t need = capacityFor(size_, n);
    if (need == 0) {
        return ENOMEM;
    }
    void* p = nullptr;
    if (data_ == nullptr) {
        p = ::mmap(nullptr, need, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
        // Doubling keeps a file that keeps growing linear in cost; where the
        // address space is too tight for that, the exact need may still fit.
        const std::size_t twice = doubled(capacity_);
        if (twice > need) {
            p = ::mremap(data_, capacity_, twice, MREMAP_MAYMOVE);
            if (p != MAP_FAILED) {
                data_ = static_cast<char*>(p);
                capacity_ = twice;
                return 0;
            }
        }
        p = ::mremap(data_, capacity_, need, MREMAP_MAYMOVE);
    }
    if (p == MAP_FAILED) {
        return errno;
    }
    data_ = static_cast<char*>(p);
    capacity_ = need;
    return 0;
}

void Buffer::populate(std::size_t n) noexcept {
    // The mapping starts on a page, so the first whole page of room is here.
    const std::size_t first = toPages(size_);
    const std::size_t last = std::min(toPages(size_ + n), capacity_);
    if (first < last) {
        (void)::madvise(data_ + first, last - first, populateWrite);
    }
}

KeptText Buffer::release() && noexcept {
    const KeptText bytes{view()};
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
    return bytes;
}

}  // namespace platform
