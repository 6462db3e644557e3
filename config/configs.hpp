#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/auth.hpp"
#include "config/db.hpp"
#include "config/s3.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Section "server".
struct Server {
    std::string port;       // port: the HTTP server listens on all interfaces
    std::string base_url;   // common-url (not consulted)
    std::string local_url;  // local-url (not consulted)
    // api-docs: serve the API reference page at /docs; LoadConfig puts in the mode's default when absent
    // (on in local and development, off in production).
    std::optional<bool> api_docs;
    int max_connections = 0;  // max-connections: open HTTP connections at most; 0 picks a share of the descriptor limit
    int socket_threads = 0;   // socket-threads: threads with an event loop each; 0 picks the default
    int idle_spin_microseconds = 20;  // idle-spin-microseconds: a socket thread's polling before it sleeps
    // max-connections-per-address: open connections of one client address; 0 no limit (the host itself
    // and the trusted proxies have none)
    int max_connections_per_address = 256;
    // request-buffer-mib: request bytes (bodies, large headers still arriving) held at once; 0 no limit
    int request_buffer_mib = 256;
    int header_timeout_in_second = 10;  // header-timeout-in-second: from a request's first byte to its whole header
    int body_timeout_in_second = 15;    // body-timeout-in-second: longest pause between the bytes of a body
    int drain_timeout_in_second = 30;   // drain-timeout-in-second: how long SIGTERM waits for requests in flight
};

// Section "jwt", inner "token".
struct Token {
    int expires_ttl = 0;  // expires-ttl (not consulted: tokens live 24 hours)
    std::string secret;   // secret: the signing key; never printed
};

struct Jwt {
    Token token;  // token
};

// Section "log".
struct Log {
    std::string log_format;  // log_format: exactly "json" selects JSON lines
    std::string log_level;   // log_level
};

// Section "metrics": the Prometheus exposition's own listener, apart from the API.
struct Metrics {
    std::string address = "127.0.0.1";  // address: interface to listen on
    std::string port;                   // port: empty turns the listener (and the recording) off; "0" picks one
};

// Section "audit": the seals of the letter chains (docs/audit.md).
struct Audit {
    int seal_minutes = 60;    // seal-minutes: a seal closes a period this long (periods end on its multiples)
    std::string tsa_url;      // tsa-url: RFC 3161 authority that timestamps each seal; empty: none
    std::string tsa_ca_file;  // tsa-ca-file: PEM certificates the authority's signer must chain to
};

// Section "letters": the registers.
struct Letters {
    // time-zone: the zone whose calendar year outgoing numbers run in (an IANA name); empty is the default
    std::string time_zone = "Asia/Jakarta";
};

// Section "events": the outbox of what changed.
struct Events {
    int retention_days = 30;  // retention-days: events older than this are deleted
    // stream-heartbeat-seconds: an event stream without events gets a comment line this often
    int stream_heartbeat_seconds = 15;
};

// Section "webhooks".
struct Webhooks {
    // secret-key: seals the webhooks' signing secrets in the database; empty: a key derived from the
    // token secret (changing either then makes the stored secrets unreadable). Never printed.
    std::string secret_key;
    // allow-private-targets: deliver to loopback, private, link-local and multicast addresses too
    bool allow_private_targets = false;
    int timeout_in_second = 10;                // timeout-in-second: one delivery attempt, answer included
    int first_retry_in_millisecond = 10'000;   // first-retry-in-millisecond: wait after the first failure
    int max_retry_in_millisecond = 3'600'000;  // max-retry-in-millisecond: the doubling wait stops here
    int give_up_in_second = 86'400;            // give-up-in-second: after this since the event, "failed"
    int poll_in_millisecond = 1'000;           // poll-in-millisecond: how often idle senders look for work
    int workers = 2;                           // workers: sending threads per instance
};

// Section "search": the text of attachments (docs/operating.md).
struct Search {
    int max_file_mib = 50;                  // max-file-mib: larger files are not read ("failed")
    int max_pages = 500;                    // max-pages: PDFs and TIFFs with more pages are not read
    int max_text_kib = 1024;                // max-text-kib: text kept per file; the rest is dropped
    int job_seconds = 120;                  // job-seconds: CPU and wall-clock time of one file's extraction
    int max_memory_mib = 1024;              // max-memory-mib: address space of the extracting process
    std::string ocr_languages = "eng+ind";  // ocr-languages: Tesseract languages, joined by "+"
    int workers = 2;                        // workers: extraction threads of this instance; 0 none
};

// The whole file. Read-only once loaded; holds secrets, so there is deliberately no printer.
struct Config {
    Server server;      // server
    Database database;  // postgresql
    Jwt jwt;            // jwt
    Log log;            // log
    S3Config s3;        // s3
    AuthConfig auth;    // auth
    Metrics metrics;    // metrics
    Audit audit;        // audit
    Letters letters;    // letters
    Events events;      // events
    Webhooks webhooks;  // webhooks
    Search search;      // search
};

inline constexpr std::string_view kModeLocal = "local";
inline constexpr std::string_view kModeDevelopment = "development";
inline constexpr std::string_view kModeProduction = "production";

// The run mode for a value of ENV_MODE (null when unset): one of the three modes exactly, else development.
std::string_view RunModeFor(const char* env_mode);
// "infra/<mode>.yaml", relative to the working directory.
std::string ConfigFilePath(std::string_view mode);

// Decodes YAML text. Failures carry the whole start-up message: "failed to read config file: ..." when
// the text is not YAML, "failed to unmarshal config: ..." when it does not fit the record.
Result<Config> ParseConfig(std::string_view yaml_text, std::string_view source_name = "config");
// Reads and decodes one file.
Result<Config> LoadConfigFrom(const std::string& path);

// Fills what the file leaves out with the defaults of the run mode.
void ApplyModeDefaults(Config& config, std::string_view mode);

// The process's configuration, from the file ENV_MODE selects; loaded by the first call only. On failure
// the message goes to the process log and the process exits with status 1.
const Config& LoadConfig();

}  // namespace kelvora
