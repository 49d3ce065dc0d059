/*
 * A background thread overwrites a file from its start with each given string in turn, until the
 * destructor tells it to stop and joins it.
 */
#include "rewriter.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace test {

Rewriter::Rewriter(const std::filesystem::path& path, std::vector<const std::string*> contents, bool cut)
    : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC)), contents_(std::move(contents)), thread_([this, cut] {
          // The list must not be empty, as the index is taken modulo its size: two strings give 0,
          // 1, 0, 1.
          for (std::size_t i = 0; !stop_; ++i) {
              const std::string& bytes = *contents_.at(i % contents_.size());
              const auto size = static_cast<ssize_t>(bytes.size());
              if (::pwrite(fd_.get(), bytes.data(), bytes.size(), 0) != size ||
                  (cut && ::ftruncate(fd_.get(), size) != 0)) {
                  ADD_FAILURE() << "rewriting: " << std::strerror(errno);
                  return;
              }
              ++rewrites_;
          }
      }) {}

Rewriter::~Rewriter() {
    stop_ = true;
    thread_.join();
}

}  // namespace test
