#pragma once

#include <sys/types.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "integration/support/database.hpp"
#include "integration/support/http_client.hpp"
#include "integration/support/logs.hpp"

namespace kelvora::itest {

using namespace std::chrono_literals;

// How to start the server.
struct ServerOptions {
    // Configuration values by dotted key ("log.log_level", "jwt.token.secret"), each YAML scalar text written
    // as it is (quote strings with YamlQuote where needed); nullopt leaves the key out. Keys not in the
    // generated file are added.
    std::map<std::string, std::optional<std::string>> config;
    // Written instead of the generated file when set.
    std::optional<std::string> raw_yaml;
    // The file is infra/<config_name>.yaml; empty writes none.
    std::string config_name = "local";
    // ENV_MODE of the process; nullopt leaves it unset.
    std::optional<std::string> env_mode = "local";
    // Further files, by path relative to the working directory.
    std::vector<std::pair<std::string, std::string>> files;
    // Further environment variables (the process otherwise sees only PATH, TZ and sanitizer options).
    std::vector<std::pair<std::string, std::string>> env;
    // Wait until GET /health answers 200; throws with the captured output when it does not.
    bool wait_ready = true;
    std::chrono::milliseconds ready_timeout = 10s;
};

// A double-quoted YAML scalar.
std::string YamlQuote(std::string_view text);

// A TCP port nobody listens on right now (for an address that must refuse; servers of the tests listen on
// port 0 and announce the port they bound).
unsigned short FreePort();

// A port that refuses connections for as long as the object lives: bound, never listening, so no other
// process can take it meanwhile.
class RefusingPort {
public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The configuration file the server gets by default, for the database and port, with the overrides of
// ServerOptions::config applied. A fresh random token secret unless "jwt.token.secret" is overridden.
std::string ConfigYaml(const TestDatabase& db, unsigned short port,
                       const std::map<std::string, std::optional<std::string>>& overrides = {});

// The real server binary in a working directory of its own, configured for a test database.
class ServerProcess {
public:
    explicit ServerProcess(const TestDatabase& db, ServerOptions options = {});
    // Kills the process when it still runs; prints the output's tail when the test failed.
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // The port the server listens on: the configured one, or the one it announced after binding port 0
    // (0 while it has not announced one yet).
    unsigned short port() const;
    pid_t pid() const { return pid_; }
    const std::string& work_dir() const { return dir_; }
    // The signing key in the configuration, for minting tokens.
    const std::string& jwt_secret() const { return jwt_secret_; }
    // The configuration text as written.
    const std::string& config_text() const { return config_text_; }

    HttpClient Client() const { return HttpClient(port_); }

    // Polls GET /health until 200; throws (with stderr) when the process exits or the time-out passes.
    void WaitReady(std::chrono::milliseconds timeout = 10s);

    void Signal(int signal);
    bool Running();
    // Exit code, 128 + signal number when killed by a signal, nullopt when still running at the time-out.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout = 40s);

    // ---- Output ----
    std::string Stdout() const;
    std::string Stderr() const;
    // Standard output lines written after the mark (set when the server became ready, so the readiness
    // probe's own line is excluded, and by MarkLogs).
    std::vector<std::string> LogLines() const;
    // Those lines that are JSON objects.
    std::vector<json::object> JsonLogs() const;
    // JSON lines whose message is a request statistics line.
    std::vector<json::object> StatLines() const;
    // Lines from here on are the ones LogLines returns.
    void MarkLogs();

    // Waits until the stream holds the text; false at the time-out.
    bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
    // Waits for a JSON line (after the mark) matching the predicate.
    std::optional<json::object> WaitForLog(const std::function<bool(const json::object&)>& match,
                                           std::chrono::milliseconds timeout = 10s) const;
    // The statistics line of the request that carried this debug-id.
    std::optional<json::object> WaitForStatLine(std::string_view correlation_id,
                                                std::chrono::milliseconds timeout = 10s) const;
    // Sends an unrouted request and waits for its statistics line, so that the lines of earlier requests are
    // in the output. Needs stat lines (info level); false when its line does not come. Its own
    // line is left out of LogLines and what builds on it.
    bool SyncLogs();

private:
    void Launch();
    // Kills the process if it runs and removes the working directory.
    void Stop(bool show_output);

    const TestDatabase& db_;
    ServerOptions options_;
    std::string dir_;
    std::string config_text_;
    std::string jwt_secret_;
    // Reads the port from the start-up line on standard error; 0 when it is not there (yet).
    unsigned short AnnouncedPort() const;
    // Waits for the announcement; throws when the process ends first or the time-out passes.
    void WaitAnnounced(std::chrono::steady_clock::time_point deadline);

    mutable unsigned short port_ = 0;
    bool fixed_port_ = false;
    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::size_t mark_ = 0;
};

}  // namespace kelvora::itest
