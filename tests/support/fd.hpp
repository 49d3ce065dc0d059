#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace test {

// A descriptor of the test's, closed when it goes.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) {
            ::close(std::exchange(fd_, -1));
        }
    }

private:
    int fd_;
};

void setNonBlocking(int fd);

using Piece = std::function<void(std::string_view)>;

// Reads what `fd` holds, once nothing writes to it any more: to end of file,
// or until a non-blocking descriptor has nothing left.
void readLater(int fd, const Piece& take, std::size_t readSize);

// Everything read from `fd`, which nothing writes to any more.
std::string readToEnd(int fd);

}  // namespace test
