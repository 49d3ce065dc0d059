#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace test {

// Where the tests' temporary files go: TMPDIR, else /tmp.
std::filesystem::path tmpDir();

// A fresh directory, removed with all it holds. Other users may enter it but
// not list it (0711): enough for a child running as "nobody" to reach the
// files the test puts there.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    TempDir(TempDir&&) = delete;
    TempDir& operator=(TempDir&&) = delete;
    ~TempDir();

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    // Writes `bytes` to the file `name` here, making folders on the way; returns
    // its path, which callers often don't need.
    // NOLINTNEXTLINE(modernize-use-nodiscard)
    std::filesystem::path write(const std::string& name, std::string_view bytes) const;
    // Makes the file `name` here `size` bytes long, all zeros and, where the
    // file system keeps sparse files, taking no room; returns its path.
    // NOLINTNEXTLINE(modernize-use-nodiscard)
    std::filesystem::path sparse(const std::string& name, std::uint64_t size) const;
    // Copies the program under test to `name` here, making folders on the way,
    // as a file any user may run; returns its path.
    [[nodiscard]] std::filesystem::path copyOfProgram(const std::string& name) const;
    [[nodiscard]] std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

}  // namespace test
