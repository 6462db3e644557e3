#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::itest {

// How a child process ended and what it wrote.
struct ProcessRun {
    int status = -1;  // the exit status, or 128 + the signal that ended it
    std::string out;
    std::string err;
    std::string Describe() const { return "exit " + std::to_string(status) + "\nstdout:\n" + out + "stderr:\n" + err; }
};

// Runs a shell command line with the test's whole environment; its exit status (-1 when it did not exit)
// and what it wrote to standard output (add 2>&1 for the errors too).
std::pair<int, std::string> RunShell(const std::string& command);

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::string& path);

// A process started in `dir` with only `env` (plus PATH); args[0] is the program's path. Its standard input is
// `input` from a file (so never a terminal), or /dev/null without one; its output goes to files that Wait reads.
class ChildProcess {
public:
    ChildProcess(const std::string& dir, const std::vector<std::string>& args, const std::vector<std::string>& env,
                 std::optional<std::string_view> input = std::nullopt);
    ProcessRun Wait();

private:
    pid_t pid_ = -1;
    std::string base_;
};

}  // namespace kelvora::itest
