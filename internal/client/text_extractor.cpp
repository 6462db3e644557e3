#include "internal/client/text_extractor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/blocking.hpp"
#include "internal/util/plain_text.hpp"

namespace kelvora {

namespace {

// The helper's exit statuses: the file is unreadable and its output says why; or its output is text that
// text recognition read (0: text the file held).
constexpr int kHelperRefused = 3;
constexpr int kHelperRecognised = 4;
// Room for the reason beside the text the helper may write.
constexpr std::size_t kReasonBytes = 4096;
// How often a wait looks at the caller's cancellation.
constexpr int kCancelCheckMs = 100;
// The child's status when it could not become the helper, and where it reports why.
constexpr int kExecFailed = 127;
constexpr int kExecErrorFd = 3;

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.Release()) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(other.Release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int get() const { return fd_; }
    int Release() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

Error SystemError(const char* what) { return Error::Internal(std::string(what) + ": " + std::strerror(errno)); }

Result<std::pair<Fd, Fd>> Pipe() {
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return Fail(SystemError("pipe"));
    return std::pair<Fd, Fd>(Fd(fds[0]), Fd(fds[1]));
}

void SetLimit(int resource, rlim_t soft, rlim_t hard) {
    const rlimit limit{soft, hard};
    ::setrlimit(resource, &limit);
}

// The child's side between fork and exec: only async-signal-safe calls. An exec that fails writes its
// errno to `exec_error`, which an exec that succeeds closes.
[[noreturn]] void StartHelper(int input, int output, int null_fd, int exec_error, const std::vector<char*>& argv,
                              const std::vector<char*>& envp, rlim_t cpu_seconds, rlim_t memory_bytes) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 || ::dup2(null_fd, STDERR_FILENO) < 0 ||
        ::dup2(exec_error, kExecErrorFd) < 0 || ::fcntl(kExecErrorFd, F_SETFD, FD_CLOEXEC) < 0)
        ::_exit(kExecFailed);
    // Every other descriptor of the service (sockets, the database's connections, files) stays behind.
    ::syscall(SYS_close_range, static_cast<unsigned>(kExecErrorFd) + 1U, ~0U, 0U);
    SetLimit(RLIMIT_CPU, cpu_seconds, cpu_seconds + 1);
    SetLimit(RLIMIT_AS, memory_bytes, memory_bytes);
    SetLimit(RLIMIT_FSIZE, 0, 0);
    SetLimit(RLIMIT_CORE, 0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t n = ::write(kExecErrorFd, &error, sizeof error);
    ::_exit(kExecFailed);
}

// A helper that stops reading raises SIGPIPE in the writing thread, which would end the whole process
// wherever SIGPIPE is not ignored; EPIPE from the write says the same, so the signal is held and taken back.
ssize_t WriteToHelper(int fd, const char* data, std::size_t size) {
    sigset_t pipe_signal, before, pending;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, data, size);
    const int write_errno = errno;
    if (n < 0 && write_errno == EPIPE && !was_pending) {
        const timespec now{};
        while (::sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = write_errno;
    return n;
}

std::string Describe(int status, bool timed_out) {
    if (timed_out) return "time limit exceeded";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU || sig == SIGKILL) return "time limit exceeded";
        // Running out of address space ends a library that does not check its allocations this way.
        if (sig == SIGSEGV || sig == SIGABRT || sig == SIGBUS) return "memory limit exceeded or malformed file";
        return "extraction ended by signal " + std::to_string(sig);
    }
    if (WEXITSTATUS(status) == kExecFailed) return "the extractor could not load within the memory limit";
    return "extraction ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::string DefaultTextExtractorPath() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return "extract-text";
    return (self.parent_path() / "extract-text").string();
}

Result<Extraction> TextExtractorImpl::Extract(const Context& ctx, std::string_view bytes, std::string_view type,
                                              std::string_view name) const {
    blocking::AssertMayBlock("text extraction");
    if (bytes.size() > settings_.max_file_bytes) return Extraction{.ok = false, .text = {}, .reason = "file too large"};

    std::vector<std::string> args = {settings_.helper,
                                     "--type=" + std::string(type),
                                     "--name=" + std::string(name),
                                     "--max-pages=" + std::to_string(settings_.max_pages),
                                     "--max-text-bytes=" + std::to_string(settings_.max_text_bytes),
                                     "--max-unpacked-bytes=" + std::to_string(settings_.max_file_bytes),
                                     "--languages=" + settings_.ocr_languages};
    // Tesseract's own threads would multiply its address space; one file is one thread of work.
    std::vector<std::string> env = {"OMP_THREAD_LIMIT=1", "LC_ALL=C", "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    auto in = Pipe();
    if (!in) return Fail(in.error());
    auto out = Pipe();
    if (!out) return Fail(out.error());
    Fd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (null_fd.get() < 0) return Fail(SystemError("open /dev/null"));
    auto exec_error = Pipe();
    if (!exec_error) return Fail(exec_error.error());

    const auto cpu = static_cast<rlim_t>(std::max<long long>(1, settings_.time_limit.count()));
    const auto memory = static_cast<rlim_t>(settings_.max_memory_bytes);
    const pid_t pid = ::fork();
    if (pid < 0) return Fail(SystemError("fork"));
    if (pid == 0) {
        StartHelper(in->first.get(), out->second.get(), null_fd.get(), exec_error->second.get(), argv, envp, cpu,
                    memory);
    }

    in->first.Reset();
    out->second.Reset();
    null_fd.Reset();
    exec_error->second.Reset();
    Fd to_child = std::move(in->second);
    Fd from_child = std::move(out->first);
    Fd gone(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    ::fcntl(to_child.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(from_child.get(), F_SETFL, O_NONBLOCK);

    const auto deadline = std::chrono::steady_clock::now() + settings_.time_limit + std::chrono::seconds(1);
    const std::size_t max_output = settings_.max_text_bytes + kReasonBytes;
    std::string output;
    std::size_t written = 0;
    bool timed_out = false, too_long = false, cancelled = false, child_gone = false;
    std::array<char, 65536> buffer{};
    while (from_child.get() >= 0 || (!child_gone && gone.get() >= 0)) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        if (ctx.Cancelled()) {
            cancelled = true;
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t count = 0;
        int in_at = -1, out_at = -1, exit_at = -1;
        if (to_child.get() >= 0) in_at = static_cast<int>(count), fds[count++] = {to_child.get(), POLLOUT, 0};
        if (from_child.get() >= 0) out_at = static_cast<int>(count), fds[count++] = {from_child.get(), POLLIN, 0};
        if (!child_gone && gone.get() >= 0) exit_at = static_cast<int>(count), fds[count++] = {gone.get(), POLLIN, 0};
        const int wait_ms = static_cast<int>(std::min<long long>(left.count(), kCancelCheckMs));
        const int ready = ::poll(fds.data(), count, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (in_at >= 0 && fds[static_cast<std::size_t>(in_at)].revents != 0) {
            const ssize_t n = WriteToHelper(to_child.get(), bytes.data() + written, bytes.size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            // The helper may stop reading early (it refused the file): what it answers counts.
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == bytes.size()) to_child.Reset();
        }
        if (out_at >= 0 && fds[static_cast<std::size_t>(out_at)].revents != 0) {
            const ssize_t n = ::read(from_child.get(), buffer.data(), buffer.size());
            if (n > 0) {
                output.append(buffer.data(), static_cast<std::size_t>(n));
                if (output.size() > max_output) {
                    too_long = true;
                    break;
                }
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                from_child.Reset();
            }
        }
        if (exit_at >= 0 && fds[static_cast<std::size_t>(exit_at)].revents != 0) child_gone = true;
        // Once the helper has gone, only its output still counts.
        if (child_gone) to_child.Reset();
    }
    to_child.Reset();
    from_child.Reset();
    if (timed_out || too_long || cancelled) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (cancelled) return Fail(Error::Cancelled());
    if (too_long) return Extraction{.ok = false, .text = {}, .reason = "text over the limit"};
    // Only a failed exec says the helper is missing; the helper failing to load within its limits is the
    // file's failure like any other.
    int exec_errno = 0;
    if (::read(exec_error->first.get(), &exec_errno, sizeof exec_errno) == static_cast<ssize_t>(sizeof exec_errno)) {
        return Fail(Error::Unavailable("text extraction helper could not be started: " + settings_.helper + ": " +
                                       std::strerror(exec_errno)));
    }

    Extraction result;
    const bool exited = !timed_out && WIFEXITED(status);
    if (exited && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == kHelperRecognised)) {
        result.ok = true;
        result.recognised = WEXITSTATUS(status) == kHelperRecognised;
        AppendPlainText(result.text, output, settings_.max_text_bytes);
    } else if (exited && WEXITSTATUS(status) == kHelperRefused) {
        AppendPlainText(result.reason, output, 500);
        if (result.reason.empty()) result.reason = "unreadable file";
    } else {
        result.reason = Describe(status, timed_out);
    }
    return result;
}

}  // namespace kelvora
