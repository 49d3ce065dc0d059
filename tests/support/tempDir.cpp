/*
 * Gives a test its own directory and the means to fill and read it. The constructor makes the
 * directory, the methods join their names to path_, and the destructor removes the whole tree, so
 * a returned path is good only while the TempDir lives.
 */
#include "tempDir.hpp"

#include "check.hpp"
#include "fd.hpp"
#include "program.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>

namespace test {

std::filesystem::path tmpDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return base != nullptr && *base != '\0' ? base : "/tmp";
}

TempDir::TempDir() {
    std::string pattern = (tmpDir() / "input-echo-test.XXXXXX").string();
    // mkdtemp writes the final name into `pattern`, so path_ is set after it.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                            std::filesystem::perms::others_exec);
}

TempDir::~TempDir() {
    // Taking an error_code keeps remove_all from throwing file system errors out of a destructor,
    // which would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, std::string_view bytes) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream stream(file, std::ios::binary | std::ios::trunc);
    stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still
    // seen by the check below.
    stream.close();
    if (!stream) {
        throw std::runtime_error("cannot write " + file.string());
    }
    return file;
}

std::filesystem::path TempDir::sparse(const std::string& name, std::uint64_t size) const {
    auto file = write(name, "");
    std::filesystem::resize_file(file, size);
    return file;
}

std::filesystem::path TempDir::copyOfProgram(const std::string& name) const {
    auto file = path_ / name;
    std::filesystem::create_directories(file.parent_path());
    // Without options copy_file throws if the file exists, so `name` must be new here.
    std::filesystem::copy_file(program(), file);
    using std::filesystem::perms;
    // Set outright to 0755, whatever mode the copied program has.
    std::filesystem::permissions(
        file, perms::owner_all | perms::group_read | perms::group_exec | perms::others_read | perms::others_exec);
    return file;
}

std::string TempDir::read(const std::string& name) const {
    const auto file = path_ / name;
    const Fd fd{::open(file.c_str(), O_RDONLY | O_CLOEXEC)};
    check(fd.get() >= 0, "open " + file.string());
    return readToEnd(fd.get());
}

}  // namespace test
