/*
 * Runs external programs for the tests and hands back their exit status and output. RunShell
 * blocks on a shell command and reads its output through a pipe. ChildProcess starts a program
 * without a shell and sends its streams to files, so the test can go on while it runs; Wait then
 * reaps it and reads those files.
 */
#include "integration/support/child_process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kelvora::itest {

// Captures standard output only. A status of -1 means the pipe could not be opened or the command
// did not exit normally.
std::pair<int, std::string> RunShell(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {-1, "popen failed: " + command};
    std::string output;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

ChildProcess::ChildProcess(const std::string& dir, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, std::optional<std::string_view> input) {
    // Process id plus counter keeps file names apart between test processes and between runs
    // within one.
    static std::atomic<int> counter{0};
    base_ = dir + "/run-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::string input_path = "/dev/null";
    if (input) {
        input_path = base_ + ".in";
        std::ofstream(input_path, std::ios::binary) << *input;
    }

    // Copied because execve wants mutable, null-terminated pointer arrays; the strings must
    // outlive the pointers.
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const char* path = std::getenv("PATH");
    std::vector<std::string> env_text{std::string("PATH=") + (path ? path : "/usr/bin:/bin")};
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    const int in_fd = ::open(input_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out_fd = ::open((base_ + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err_fd = ::open((base_ + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot open the files of " + base_);
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only dup2 copies survive exec, as the originals are close-on-exec. Exit 126 marks failed
        // setup, 127 a failed exec.
        if (::chdir(dir.c_str()) != 0 || ::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
            ::_exit(126);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    if (pid_ < 0) throw std::runtime_error("fork failed");
}

ProcessRun ChildProcess::Wait() {
    int wstatus = 0;
    // Retries when a signal interrupts the wait.
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    ProcessRun run;
    // A signal death becomes 128 plus its number, so signal 9 gives 137.
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = ReadAll(base_ + ".out");
    run.err = ReadAll(base_ + ".err");
    return run;
}

}  // namespace kelvora::itest
