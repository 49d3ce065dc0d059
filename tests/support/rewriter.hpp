#pragma once

#include "fd.hpp"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace test {

// Rewrites `path` whole, with one write of each of `contents` in turn, for
// as long as it lives; with `cut`, cuts it to that write's length after each.
class Rewriter {
public:
    Rewriter(const std::filesystem::path& path, std::vector<const std::string*> contents, bool cut = false);
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;
    Rewriter(Rewriter&&) = delete;
    Rewriter& operator=(Rewriter&&) = delete;
    ~Rewriter();

    [[nodiscard]] unsigned rewrites() const { return rewrites_; }

private:
    Fd fd_;
    std::vector<const std::string*> contents_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> rewrites_{0};
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace test
