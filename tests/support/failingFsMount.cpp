#include "failingFsMount.hpp"

#include "check.hpp"
#include "labels.hpp"
#include "program.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <thread>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test {

std::filesystem::path failingFs() {
#ifdef INPUT_ECHO_FAILINGFS
    return INPUT_ECHO_FAILINGFS;
#else
    return {};
#endif
}

namespace {

// Empty once `at` is of another file system than its parent; otherwise why not.
std::string awaitMount(const std::filesystem::path& at, pid_t& server) {
    struct stat before {};
    ::stat(at.parent_path().c_str(), &before);
    for (int i = 0; i < 1000; ++i) {
        struct stat now {};
        if (::stat(at.c_str(), &now) == 0 && now.st_dev != before.st_dev) {
            return "";
        }
        int status = 0;
        if (::waitpid(server, &status, WNOHANG) == server) {
            server = -1;
            return "could not mount " + at.string() + " (status " + std::to_string(status) + ")";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "did not mount " + at.string() + " within 10 s";
}

pid_t serve(const std::filesystem::path& at, const std::vector<std::string>& faults) {
    std::vector<std::string> args{failingFs().string(), at.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    auto argv = pointers(args);
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

FailingFs::FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults)
    : pid_(serve(at, faults)) {
    if (!declared(Need::fuse)) {
        ADD_FAILURE() << "this case mounts the failing file system, but its table is not declared NeedsFuse "
                         "(needs.hpp), so it is neither labelled fuse nor skipped where no mount is allowed";
    }
    if (const auto why = awaitMount(at, pid_); !why.empty()) {
        stop();
        throw std::runtime_error(failingFs().string() + " " + why);
    }
}

FailingFs::~FailingFs() {
    stop();
}

// SIGTERM unmounts it.
void FailingFs::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

}  // namespace test
