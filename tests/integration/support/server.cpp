/*
 * Runs the server binary as a child process in a temporary directory and gives tests its port,
 * exit status and output. The constructor writes the configuration, forks and, if asked, polls
 * /health; the destructor kills the child, looks for sanitizer reports and removes the directory.
 * The child's stdout and stderr go to files that the log methods read afresh on each call, with
 * mark_ as the byte offset where LogLines begins. Running is the hub for process state: it reaps
 * the child and stores exit_status_, so the other methods ask it before they use pid_.
 */
#include "integration/support/server.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kelvora::itest {
namespace {

using Clock = std::chrono::steady_clock;

// The generator is seeded once per thread and then carried on, so repeated calls in one thread
// continue a single sequence.
std::string RandomHex(std::size_t n) {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += kHex[rng() % 16];
    return out;
}

}  // namespace

// Binding port 0 makes the kernel choose a port, which getsockname then reads back. The socket is
// closed before the return, so the number is not reserved for the caller.
unsigned short FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // Saved first because close may overwrite errno.
        const int err = errno;
        ::close(fd);
        throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(err));
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

// The socket is bound but not put into listening state: connections to the port are refused, and
// holding the socket open keeps the kernel from handing the number to someone else.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int err = errno;
        // The destructor does not run when the constructor throws, so the descriptor is closed
        // here. It is negative when socket itself failed.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error(std::string("cannot bind a port: ") + std::strerror(err));
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() { ::close(fd_); }

namespace {

// A file that cannot be opened reads as an empty string, so the polling callers need no separate
// check for existence.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates the parent directories first, since a path such as infra/name.yaml starts out in an
// empty temporary directory.
void WriteFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// A missing file counts as size 0, which as a mark means "from the beginning".
std::size_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// The last lines of the text.
std::string Tail(const std::string& text, std::size_t lines) {
    std::size_t start = text.size();
    // A final newline ends the last line rather than starting another.
    std::size_t search = text.ends_with('\n') ? text.size() - 1 : text.size();
    // With "a\nb\nc\n" and two lines, search starts at 5, finds the newline at 3 and then the one
    // at 1, so start ends at 2 and the result is "b\nc\n". The test for 0 keeps search - 1 from
    // wrapping round to a search of the whole text.
    for (std::size_t n = 0; n < lines; ++n) {
        const auto nl = search == 0 ? std::string::npos : text.rfind('\n', search - 1);
        if (nl == std::string::npos) return text;
        start = nl + 1;
        search = nl;
    }
    return text.substr(start);
}

// Ordered tree of configuration keys, for writing nested YAML.
struct YamlNode {
    // Set on leaves. It is written as it stands, so whoever sets it must quote it where YAML needs
    // that.
    std::optional<std::string> value;
    std::vector<std::pair<std::string, YamlNode>> children;

    // Finds or appends, which keeps keys in the order of first use. The reference lasts only until
    // this node gains another child, because the vector may then move its elements.
    YamlNode& Child(const std::string& name) {
        for (auto& [k, v] : children) {
            if (k == name) return v;
        }
        return children.emplace_back(name, YamlNode{}).second;
    }
    void Emit(std::string& out, int indent) const {
        for (const auto& [k, v] : children) {
            out.append(indent, ' ').append(k).append(":");
            // A value wins over children: an override of "postgresql" itself would hide every
            // "postgresql.*" entry below it.
            if (v.value) {
                out.append(" ").append(*v.value).append("\n");
            } else {
                out.append("\n");
                v.Emit(out, indent + 2);
            }
        }
    }
};

// Keys compared without regard to case, as the server reads them.
std::optional<std::string> YamlLookup(const std::string& text, std::initializer_list<const char*> path) {
    // Only the keys of the document are lowered, so the names in `path` must be given in lower
    // case.
    const auto lower = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    try {
        YAML::Node node = YAML::Load(text);
        for (const char* key : path) {
            if (!node.IsMap()) return std::nullopt;
            YAML::Node next;
            for (const auto& entry : node) {
                // reset makes the handle point at another node; plain assignment in yaml-cpp would
                // change the node it refers to, and with it the tree being searched. When two keys
                // differ only in case, the later one is used.
                if (entry.first.IsScalar() && lower(entry.first.as<std::string>()) == key) next.reset(entry.second);
            }
            if (!next) return std::nullopt;
            node.reset(next);
        }
        if (!node.IsScalar()) return std::nullopt;
        return node.as<std::string>();
    } catch (const std::exception&) {
        // Text that does not parse is treated like a missing key, so Launch can still start a
        // server on a deliberately broken configuration.
        return std::nullopt;
    }
}

// Unrouted path of SyncLogs requests; their lines are left out of LogLines.
constexpr std::string_view kLogSyncPath = "/__log_sync__";

// Follows the shell convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int DecodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

// Double quotes keep a value such as 5432 a string and stop characters such as # or : from being
// read as syntax. Quote, backslash, newline and tab are escaped; other characters are copied
// unchanged.
std::string YamlQuote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

ServerProcess::ServerProcess(const TestDatabase& db, ServerOptions options) : db_(db), options_(std::move(options)) {
    // mkdtemp replaces the six X characters in place, hence the modifiable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kelvora-server-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    dir_ = tmpl;
    try {
        Launch();
        if (options_.wait_ready) WaitReady(options_.ready_timeout);
    } catch (...) {
        // No destructor runs for a constructor that throws.
        Stop(false);
        // Stop has already killed any child and removed the directory; the original error goes on
        // to the test.
        throw;
    }
}

// The output tails are printed only when the current test has failed by now.
ServerProcess::~ServerProcess() { Stop(::testing::Test::HasFailure()); }

// Order matters: the child is killed and reaped before stderr is read, so the scan below sees
// everything it wrote, and the directory goes last because both logs live in it.
void ServerProcess::Stop(bool show_output) {
    if (Running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        exit_status_ = DecodeStatus(status);
    }
    // A sanitizer report fails the test even when no answer showed it (UBSan writes only to stderr).
    const std::string err = Stderr();
    // The first marker found ends the search, so one stop adds at most one failure. The excerpt
    // starts at the beginning of the marker's line and is cut at 6000 characters.
    for (const char* marker : {": runtime error: ", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"}) {
        if (const auto at = err.find(marker); at != std::string::npos) {
            const auto line = err.rfind('\n', at);
            ADD_FAILURE() << "sanitizer report of the server:\n"
                          << err.substr(line == std::string::npos ? 0 : line + 1, 6000);
            break;
        }
    }
    if (show_output) {
        std::cerr << "---- server " << dir_ << " stderr (tail) ----\n"
                  << Tail(Stderr(), 40) << "---- server stdout (tail) ----\n"
                  << Tail(Stdout(), 40) << "----\n";
    }
    // The error_code form keeps a failed removal from throwing, which matters because the
    // destructor calls this method.
    std::error_code ec;
    if (std::getenv("KELVORA_TEST_KEEP_SERVER_DIRS") == nullptr) std::filesystem::remove_all(dir_, ec);
}

std::string ConfigYaml(const TestDatabase& db, unsigned short port,
                       const std::map<std::string, std::optional<std::string>>& overrides) {
    // Builds a flat list of dotted keys with defaults, applies the overrides and then unfolds it
    // into nested YAML. Override values are inserted as they are, so strings with special
    // characters should come through YamlQuote.
    const TestEnv& env = TestEnv::Require();
    const std::string s3 = env.s3_endpoint.empty() ? "http://127.0.0.1:9" : env.s3_endpoint;
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    std::vector<std::pair<std::string, std::optional<std::string>>> values = {
        {"server.port", YamlQuote(std::to_string(port))},
        {"server.common-url", YamlQuote(base)},
        {"server.local-url", YamlQuote(base)},
        {"postgresql.host", YamlQuote(db.host())},
        {"postgresql.port", YamlQuote(db.port())},
        {"postgresql.db", YamlQuote(db.name())},
        {"postgresql.driver", "postgres"},
        {"postgresql.username", YamlQuote(db.user())},
        {"postgresql.password", YamlQuote(db.password())},
        {"postgresql.ssl-mode", "disable"},
        {"postgresql.debug", "false"},
        {"postgresql.max-idle-connections-in-second", "4"},
        {"postgresql.max-open-connections-in-second", "16"},
        {"postgresql.connection-max-life-time-in-second", "300"},
        {"jwt.token.expires-ttl", "24"},
        {"jwt.token.secret", YamlQuote("test-secret-" + RandomHex(32))},
        {"log.log_format", "json"},
        {"log.log_level", "info"},
        {"s3.access_key_id", YamlQuote(env.s3_key)},
        {"s3.access_key_secret", YamlQuote(env.s3_secret)},
        {"s3.endpoint", YamlQuote(s3)},
        {"s3.bucket_name", "documents"},
        {"s3.photo_folder", "profile"},
        {"s3.log_level", "info"},
        {"s3.host_url", YamlQuote(s3 + "/")},
    };
    // An override replaces the default of the same name in its place; an unknown key is appended.
    // An override holding nullopt stays in the list and is dropped below.
    for (const auto& [key, value] : overrides) {
        bool replaced = false;
        for (auto& [k, v] : values) {
            if (k == key) {
                v = value;
                replaced = true;
            }
        }
        if (!replaced) values.emplace_back(key, value);
    }
    YamlNode root;
    for (const auto& [key, value] : values) {
        // Skipping before the tree is touched leaves out the key and also any parent that has no
        // other entries.
        if (!value) continue;
        YamlNode* node = &root;
        std::size_t start = 0;
        // "jwt.token.secret" descends through jwt and token to secret. At the last part no dot is
        // left, so the rest of the key is taken and the loop ends on the leaf.
        for (;;) {
            const auto dot = key.find('.', start);
            node = &node->Child(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            if (dot == std::string::npos) break;
            start = dot + 1;
        }
        node->value = *value;
    }
    std::string out = "# written by the integration tests\n";
    root.Emit(out, 0);
    return out;
}

void ServerProcess::Launch() {
    const TestEnv& env = TestEnv::Require();
    // Running takes a stored exit status as final, so it has to be cleared before a new child
    // starts.
    exit_status_.reset();
    pid_ = -1;

    // Unless the test names a port, the server binds port 0 and announces the one it got.
    config_text_ = options_.raw_yaml ? *options_.raw_yaml : ConfigYaml(db_, 0, options_.config);
    // Read back from the final text rather than from the options, so a port set through raw_yaml
    // or an override is found in the same way.
    const auto port_text = YamlLookup(config_text_, {"server", "port"});
    // A missing or non-numeric port gives 0, which leaves fixed_port_ false and makes port() look
    // for the announcement.
    port_ = port_text ? static_cast<unsigned short>(std::atoi(port_text->c_str())) : 0;
    fixed_port_ = port_ != 0;
    // Also taken from the text, because ConfigYaml makes up a random secret unless it is
    // overridden.
    jwt_secret_ = YamlLookup(config_text_, {"jwt", "token", "secret"}).value_or("");

    const std::filesystem::path dir(dir_);
    // With an empty config_name the server starts without this file, though config_text_ is still
    // filled.
    if (!options_.config_name.empty()) WriteFile(dir / "infra" / (options_.config_name + ".yaml"), config_text_);
    for (const auto& [path, text] : options_.files) WriteFile(dir / path, text);

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
    std::vector<std::string> env_strings;
    // The child's environment is built from nothing: only PATH, the four names below, ENV_MODE and
    // the test's own entries reach it, so other settings of the developer's shell cannot influence
    // a test.
    const char* path = std::getenv("PATH");
    env_strings.push_back(std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"));
    for (const char* name : {"TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) env_strings.push_back(std::string(name) + "=" + value);
    }
    if (options_.env_mode) env_strings.push_back("ENV_MODE=" + *options_.env_mode);
    for (const auto& [k, v] : options_.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // The pointers refer into env_strings, so it must be complete by now; a later push_back could
    // move the strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string binary = env.server_binary;
    std::vector<char*> argv = {binary.data(), nullptr};

    const std::string out_path = dir_ + "/stdout.log", err_path = dir_ + "/stderr.log";
    // Opened before the fork so that a failure can be thrown here. Close-on-exec applies to these
    // descriptors, not to the copies that dup2 makes on 1 and 2.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out_fd < 0 || err_fd < 0 || null_fd < 0) throw std::runtime_error("cannot open output files in " + dir_);
    // Taken before the fork, for the child to compare with its own parent.
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (pid == 0) {
        // The server must not outlive a crashed or killed test binary.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal will come, and the changed
        // parent id is the only sign of it. Status 127 also stands for a failed execve, 126 for a
        // failed chdir.
        if (::getppid() != parent) ::_exit(127);
        // Relative paths in the server now resolve inside the temporary directory, where the
        // configuration and the test's files were written.
        if (::chdir(dir_.c_str()) != 0) ::_exit(126);
        ::dup2(null_fd, 0);
        ::dup2(out_fd, 1);
        ::dup2(err_fd, 2);
        // Ignored signals stay ignored across exec, so whatever the test binary inherited or set
        // is put back to the default. SIGKILL and SIGSTOP cannot be changed.
        for (int sig = 1; sig < NSIG; ++sig) {
            if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
        }
        // The mask of blocked signals survives exec too; without clearing it, a blocked SIGTERM
        // would not reach the server.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_fd);
    ::close(err_fd);
    ::close(null_fd);
    // Only the parent gets here, since the child branch ends in execve or _exit. The output files
    // were truncated, so the mark starts again at 0.
    pid_ = pid;
    mark_ = 0;
}

// Returns 0 until the server has announced its port; after that the number is kept and stderr is
// not read again.
unsigned short ServerProcess::port() const {
    if (port_ == 0 && !fixed_port_) port_ = AnnouncedPort();
    return port_;
}

unsigned short ServerProcess::AnnouncedPort() const {
    static constexpr std::string_view kStarting = "Server starting on port ";
    const std::string err = Stderr();
    const auto at = err.find(kStarting);
    if (at == std::string::npos) return 0;
    const auto end = err.find('\n', at);
    if (end == std::string::npos) return 0;  // the line is still being written
    // "Server starting on port 40123" gives 40123. Waiting for the newline above prevents a
    // half-written 401 from being taken for the port.
    const int port = std::atoi(err.c_str() + at + kStarting.size());
    return port > 0 && port <= 65535 ? static_cast<unsigned short>(port) : 0;
}

// Looks for the port before asking whether the process lives. Once Running has returned false for
// a launched child, exit_status_ is set, so it can be dereferenced in the message.
void ServerProcess::WaitAnnounced(Clock::time_point deadline) {
    while (port() == 0) {
        if (!Running()) {
            throw std::runtime_error("server exited with status " + std::to_string(*exit_status_) +
                                     " before announcing its port\n--- stderr ---\n" + Stderr() + "--- stdout ---\n" +
                                     Tail(Stdout(), 20));
        }
        if (Clock::now() >= deadline) {
            throw std::runtime_error("server announced no port\n--- stderr ---\n" + Stderr() + "--- stdout ---\n" +
                                     Tail(Stdout(), 20));
        }
        std::this_thread::sleep_for(10ms);
    }
}

void ServerProcess::WaitReady(std::chrono::milliseconds timeout) {
    // One deadline covers both phases: time spent waiting for the announcement is no longer
    // available for the probes.
    const auto deadline = Clock::now() + timeout;
    if (!fixed_port_) WaitAnnounced(deadline);
    if (port_ == 0) throw std::runtime_error("the configuration names no server.port to probe:\n" + config_text_);
    std::string last;
    while (Clock::now() < deadline) {
        if (!Running()) {
            throw std::runtime_error("server exited with status " + std::to_string(*exit_status_) +
                                     " before answering GET /health\n--- stderr ---\n" + Stderr() + "--- stdout ---\n" +
                                     Tail(Stdout(), 20));
        }
        {
            try {
                // The short time-out keeps one hanging probe from using up the whole wait. The
                // deadline is checked only between probes, so the last one may run past it.
                HttpConnection conn(port_, 2s);
                conn.Send(BuildRequest("GET", "/health", "", {{"Connection", "close"}}));
                HttpResponse response = conn.ReadResponse();
                if (response.status == 200) {
                    // The probe's own log line is written before its answer, so it falls before the mark.
                    mark_ = FileSize(dir_ + "/stdout.log");
                    return;
                }
                last = "GET /health answered " + response.Describe();
            } catch (const std::exception& e) {
                // Failed probes are expected during start-up; the latest reason is kept for the
                // final error and the next attempt follows after a pause.
                last = e.what();
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    throw std::runtime_error("server on port " + std::to_string(port_) + " not ready after " +
                             std::to_string(timeout.count()) + " ms (" + last + ")\n--- stderr ---\n" + Stderr() +
                             "--- stdout ---\n" + Tail(Stdout(), 20));
}

// Goes through Running first, because the pid of a child that has been reaped may already belong
// to another process.
void ServerProcess::Signal(int signal) {
    if (Running()) ::kill(pid_, signal);
}

// Polls without blocking. The first call after the child's end reaps it and stores the status;
// later calls return early, as the pid must not be waited for again.
bool ServerProcess::Running() {
    if (pid_ <= 0 || exit_status_) return false;
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == 0) return true;
    // When waitpid fails there is no status to decode, and -1 records that the process is gone.
    exit_status_ = r == pid_ ? DecodeStatus(status) : -1;
    return false;
}

// nullopt means the server was still running at the deadline; it is left running. A zero time-out
// checks once.
std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Running()) {
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
    return exit_status_;
}

// The whole file, including what lies before the mark.
std::string ServerProcess::Stdout() const { return ReadFile(dir_ + "/stdout.log"); }
std::string ServerProcess::Stderr() const { return ReadFile(dir_ + "/stderr.log"); }

std::vector<std::string> ServerProcess::LogLines() const {
    const std::string text = Stdout();
    std::vector<std::string> lines;
    // The mark is limited to the current size, so a shorter file gives no lines instead of an
    // offset past the end.
    std::size_t pos = std::min(mark_, text.size());
    while (pos < text.size()) {
        const auto nl = text.find('\n', pos);
        if (nl == std::string::npos) break;  // a line still being written
        std::string line = text.substr(pos, nl - pos);
        if (line.find(kLogSyncPath) == std::string::npos) lines.push_back(std::move(line));
        pos = nl + 1;
    }
    return lines;
}

// Lines that are not JSON objects are dropped silently; a test that cares about them has to use
// LogLines or Stdout.
std::vector<json::object> ServerProcess::JsonLogs() const {
    std::vector<json::object> out;
    for (const auto& line : LogLines()) {
        if (auto obj = ParseJsonLine(line)) out.push_back(std::move(*obj));
    }
    return out;
}

std::vector<json::object> ServerProcess::StatLines() const {
    std::vector<json::object> out;
    for (auto& line : JsonLogs()) {
        if (IsStatLine(line)) out.push_back(std::move(line));
    }
    return out;
}

// Counts bytes, not requests: a line written after this call appears in LogLines even when its
// request came earlier.
void ServerProcess::MarkLogs() { mark_ = FileSize(dir_ + "/stdout.log"); }

namespace {
// Reads before it looks at the clock, so even a zero time-out makes one attempt. The search covers
// the whole file, unfinished lines and text before any mark included.
bool WaitForFileText(const std::string& path, std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (ReadFile(path).find(text) != std::string::npos) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
}
}  // namespace

bool ServerProcess::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
    return WaitForFileText(dir_ + "/stdout.log", text, timeout);
}

bool ServerProcess::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
    return WaitForFileText(dir_ + "/stderr.log", text, timeout);
}

// Each round parses all lines after the mark again and returns the earliest match. `match`
// therefore sees the same line many times and should not count its calls.
std::optional<json::object> ServerProcess::WaitForLog(const std::function<bool(const json::object&)>& match,
                                                      std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        for (auto& line : JsonLogs()) {
            if (match(line)) return std::move(line);
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

std::optional<json::object> ServerProcess::WaitForStatLine(std::string_view correlation_id,
                                                           std::chrono::milliseconds timeout) const {
    // The lambda may capture by reference because WaitForLog has finished with it on return. A
    // line without CorrelationID compares as "<absent>".
    return WaitForLog(
        [&](const json::object& line) { return IsStatLine(line) && Field(line, "CorrelationID") == correlation_id; },
        timeout);
}

// Sends a request carrying a fresh id and waits for that id in stdout; lines written to the file
// before it can then be read. This relies on the server logging the debug-id header.
bool ServerProcess::SyncLogs() {
    const std::string id = "log-sync-" + RandomHex(16);
    try {
        HttpConnection conn(port());
        conn.Send(BuildRequest("GET", kLogSyncPath, "", {{"debug-id", id}, {"Connection", "close"}}));
        // The answer itself is ignored, whatever its status; reading it only confirms that the
        // exchange was completed.
        conn.ReadResponse();
    } catch (const std::exception&) {
        return false;
    }
    // Searches the raw file because LogLines filters out the lines of this path, so WaitForLog
    // would not find the id.
    return WaitForStdout(id);
}

}  // namespace kelvora::itest
