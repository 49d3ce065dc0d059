/*
 * Runs a separate file system server as a child process and holds its mount for as long as a
 * FailingFs object lives. The constructor starts the server and polls until the mount shows;
 * stop() ends the server and is shared by the destructor and the timeout path. The server's
 * standard error goes to an unlinked log file, which told() reads back for exceptions and for the
 * destructor's report. mountRefused() tries one such mount and keeps the answer.
 */
#include "failingFsMount.hpp"

#include "check.hpp"
#include "labels.hpp"
#include "program.hpp"
#include "tempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mount.h>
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

// How long the server may take to mount, or to end and unmount.
constexpr auto serverAtMost = std::chrono::seconds(10);
constexpr auto pause = std::chrono::milliseconds(10);

// A fresh file, already unlinked, for the server's standard error.
Fd logFile() {
    // A std::string, not a literal, because mkostemp writes the chosen name over the XXXXXX in
    // place.
    std::string path = (tmpDir() / "input-echo-failingfs.XXXXXX").string();
    Fd log{::mkostemp(path.data(), O_CLOEXEC)};
    check(log.get() >= 0, "mkostemp");
    ::unlink(path.c_str());
    return log;
}

pid_t serve(const std::filesystem::path& at, const std::vector<std::string>& faults, int log) {
    std::vector<std::string> args{failingFs().string(), at.string()};
    args.insert(args.end(), faults.begin(), faults.end());
    // Built before the fork, so that the child only has to redirect and exec. Where exec fails,
    // the parent sees an exit status of 127.
    auto argv = pointers(args);
    const pid_t pid = ::fork();
    check(pid >= 0, "fork");
    if (pid == 0) {
        ::dup2(log, STDERR_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

std::string ending(int status) {
    if (WIFSIGNALED(status)) {
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    }
    return "exited with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

// serve() uses log_, so log_ has to be initialized before pid_.
FailingFs::FailingFs(const std::filesystem::path& at, const std::vector<std::string>& faults)
    : at_(at), log_(logFile()), pid_(serve(at, faults, log_.get())) {
    expectDeclared(Need::fuse, "mounts the failing file system");
    struct stat parent {};
    check(::stat(at.parent_path().c_str(), &parent) == 0, "stat " + at.parent_path().string());
    // Counts the sleeps alone: 1000 rounds of 10 ms, so the real wait is somewhat over 10 s.
    for (auto waited = std::chrono::milliseconds(0); waited < serverAtMost; waited += pause) {
        struct stat now {};
        // A mount point has another device number than its parent directory; until the two differ,
        // `at` is still the plain directory.
        if (::stat(at.c_str(), &now) == 0 && now.st_dev != parent.st_dev) {
            return;
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error(failingFs().string() + " " + ending(status) + " without mounting " + at.string() +
                                     ": " + told());
        }
        std::this_thread::sleep_for(pause);
    }
    // A constructor that throws gets no destructor call, so the server is ended here, before its
    // log is read.
    stop();
    throw std::runtime_error(failingFs().string() + " did not mount " + at.string() + " within 10 s: " + told());
}

FailingFs::~FailingFs() {
    stop();
    if (const auto left = told(); !left.empty()) {
        std::cerr << failingFs().string() << ": " << left << '\n';
    }
}

std::string FailingFs::told() const {
    std::string text;
    // The server's descriptor shares this file offset, which its writes leave at the end; reading
    // starts from 0 only after the rewind.
    if (::lseek(log_.get(), 0, SEEK_SET) == 0) {
        text = readToEnd(log_.get());
    }
    while (text.ends_with('\n')) {
        text.pop_back();
    }
    return text;
}

// SIGTERM unmounts it. A server that does not end in time is killed, and the
// mount it leaves without a server detached.
void FailingFs::stop() {
    // -1 marks a server already reaped. It must not reach kill(), where -1 means every process
    // that may be signalled and 0 the caller's own group.
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    for (auto waited = std::chrono::milliseconds(0); waited < serverAtMost; waited += pause) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(pause);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::umount2(at_.c_str(), MNT_DETACH);
}

std::string mountRefused() {
    // Initialized once per process, so later calls return the first answer without mounting again;
    // empty means that the mount worked.
    static const std::string why = []() -> std::string {
        if (failingFs().empty()) {
            return "built without libfuse3, so there is no failing file system: install libfuse3-dev and fuse3 and "
                   "configure again";
        }
        try {
            const TempDir dir;
            const auto at = dir.path() / "mnt";
            std::filesystem::create_directory(at);
            // Declared after `dir`, so destroyed first: the unmount comes before the directory's
            // own cleanup.
            const FailingFs fs(at, {});
            return "";
        } catch (const std::exception& e) {
            return std::string("the failing file system could not be mounted here: ") + e.what();
        }
    }();
    return why;
}

}  // namespace test
