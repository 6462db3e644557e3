/*
 * Turns a YAML file into the process-wide Config, in which a field the file leaves out keeps the
 * value its struct declares. LoadConfig picks the run mode, reads that mode's file through
 * LoadConfigFrom, which hands the text to ParseConfig, and then lets ApplyModeDefaults fill what
 * depends on the mode. ParseConfig walks the node tree with Decode, and the Decoder passed along
 * carries the first error, so it has to be checked once Decode returns. Below LoadConfig, failures
 * travel back as a Result; LoadConfig itself logs them and ends the process.
 */
#include "config/configs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "internal/logger/app_logger.hpp"
#include "internal/util/ascii.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora {
namespace {

// yaml-cpp tags plain scalars "?" and quoted ones "!"; only plain ones may be YAML 1.1 booleans.
bool IsPlain(const YAML::Node& node) { return node.Tag() == "?"; }

// Decodes sections into the record. Keys match without regard to case; the last matching key wins;
// absent and null keys leave the field empty; the first misfit is the error.
class Decoder {
public:
    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // The member under the key, or nullopt when absent or null. A scalar or list where a section is
    // expected is an error.
    std::optional<YAML::Node> Section(const YAML::Node& parent, std::string_view path) {
        // The search runs over the parent's entries, so the parent must already be known to be a
        // map: ParseConfig checks the root, and this method checks each section it returns.
        auto node = Value(parent, path);
        if (!node) return std::nullopt;
        if (!node->IsMap()) {
            Fail(path, fmt::format("expected a map, got {}", KindName(*node)));
            return std::nullopt;
        }
        return node;
    }

    // Takes the scalar as written, so a port of 8080 arrives as the string "8080". Unlike Integer
    // and Bool, a quoted empty string counts as a value here and replaces the default.
    void Text(const std::optional<YAML::Node>& section, std::string_view path, std::string& out) {
        if (auto node = Scalar(section, path)) out = node->Scalar();
    }

    // Leaves the field untouched when the value is absent, null, empty or wrong, so the default
    // set by the record survives.
    template <class Int>
    void Integer(const std::optional<YAML::Node>& section, std::string_view path, Int& out) {
        auto node = Scalar(section, path);
        if (!node) return;
        const std::string& text = node->Scalar();
        if (text.empty()) return;
        auto value = ParseDecimalInt(text);
        if (!value) {
            // Integer fields hold no secret, so the value may be shown.
            Fail(path, fmt::format("cannot parse \"{}\" as an integer", text));
            return;
        }
        // Checked before the cast, which would otherwise change the number silently: 2147483648
        // does not fit a 32-bit int field and becomes an error.
        if (*value < std::numeric_limits<Int>::min() || *value > std::numeric_limits<Int>::max()) {
            Fail(path, fmt::format("{} is out of range", text));
            return;
        }
        out = static_cast<Int>(*value);
    }

    void Bool(const std::optional<YAML::Node>& section, std::string_view path, bool& out) {
        auto node = Scalar(section, path);
        if (!node) return;
        const std::string lower = AsciiLowerCopy(node->Scalar());
        // The words true and false and the digits 1 and 0 count quoted or not, while yes, no, on
        // and off must be plain. So an unquoted Yes is true, but "yes" in quotes ends in the error
        // below.
        if (lower == "true" || lower == "1" || (IsPlain(*node) && (lower == "yes" || lower == "on"))) {
            out = true;
        } else if (lower == "false" || lower == "0" || (IsPlain(*node) && (lower == "no" || lower == "off"))) {
            // An empty scalar matches no branch and raises no error, which leaves the default in
            // place.
            out = false;
        } else if (!lower.empty()) {
            Fail(path, fmt::format("cannot parse \"{}\" as a boolean", node->Scalar()));
        }
    }

    // A boolean that stays unset when the key is absent, null or empty.
    void Bool(const std::optional<YAML::Node>& section, std::string_view path, std::optional<bool>& out) {
        auto node = Scalar(section, path);
        // Empty has to return here: the call below would accept it without an error and leave
        // value at false, which would then be stored as if the file had said false.
        if (!node || node->Scalar().empty()) return;
        bool value = false;
        Bool(section, path, value);
        // After a misfit the field stays unset instead of taking the placeholder false.
        if (ok()) out = value;
    }

    // Keeps the first message and ignores later ones. The quotes and colon in the format make the
    // message non-empty whatever the arguments, and ok() relies on that.
    void Fail(std::string_view path, std::string_view what) {
        if (error_.empty()) error_ = fmt::format("'{}': {}", path, what);
    }

private:
    // Gives the key to look up within a section: "jwt.token.secret" yields "secret", and a path
    // without a dot, such as "server", is returned whole.
    static std::string_view LastKey(std::string_view path) {
        auto dot = path.rfind('.');
        return dot == std::string_view::npos ? path : path.substr(dot + 1);
    }

    static std::string_view KindName(const YAML::Node& node) {
        if (node.IsMap()) return "a map";
        if (node.IsSequence()) return "a list";
        return "a scalar";
    }

    // Scans all entries because matching ignores case and a later match replaces an earlier one:
    // with "Port: 1" followed by "port: 2" the result is 2. Keys that are not scalars are skipped.
    std::optional<YAML::Node> Value(const YAML::Node& parent, std::string_view path) {
        const std::string_view key = LastKey(path);
        std::optional<YAML::Node> found;
        for (auto it = parent.begin(); it != parent.end(); ++it) {
            if (!it->first.IsScalar() || !EqualsIgnoreCase(it->first.Scalar(), key)) continue;
            // Re-bind rather than assign: assigning a yaml-cpp node overwrites the tree it refers to.
            found.reset();
            found.emplace(it->second);
        }
        // Tested after the scan, so a null in the last matching entry hides a value given by an
        // earlier one.
        if (found && found->IsNull()) return std::nullopt;
        return found;
    }

    std::optional<YAML::Node> Scalar(const std::optional<YAML::Node>& section, std::string_view path) {
        // An absent section reads like an absent key. Once an error is recorded every further read
        // also gives nothing, which lets Decode run to its end without checking after each field.
        if (!section || !ok()) return std::nullopt;
        auto node = Value(*section, path);
        if (!node) return std::nullopt;
        if (!node->IsScalar()) {
            Fail(path, fmt::format("expected a scalar value, got {}", KindName(*node)));
            return std::nullopt;
        }
        return node;
    }

    std::string error_;
};

// Copies the tree into a default Config, field by field. Lookup uses the section passed in and the
// last part of the path; the leading part serves only error messages, so the two must be kept in
// step by hand. Keys mix hyphens and underscores between sections and some differ from the field
// name, as common-url does from base_url, so a changed spelling here stops existing files from
// setting that field. Keys not read here are ignored without an error.
Config Decode(const YAML::Node& root, Decoder& d) {
    Config c;
    auto server = d.Section(root, "server");
    d.Text(server, "server.port", c.server.port);
    d.Text(server, "server.common-url", c.server.base_url);
    d.Text(server, "server.local-url", c.server.local_url);
    d.Bool(server, "server.api-docs", c.server.api_docs);
    d.Integer(server, "server.max-connections", c.server.max_connections);
    d.Integer(server, "server.socket-threads", c.server.socket_threads);
    d.Integer(server, "server.idle-spin-microseconds", c.server.idle_spin_microseconds);
    d.Integer(server, "server.max-connections-per-address", c.server.max_connections_per_address);
    d.Integer(server, "server.request-buffer-mib", c.server.request_buffer_mib);
    d.Integer(server, "server.header-timeout-in-second", c.server.header_timeout_in_second);
    d.Integer(server, "server.body-timeout-in-second", c.server.body_timeout_in_second);
    d.Integer(server, "server.drain-timeout-in-second", c.server.drain_timeout_in_second);

    auto pg = d.Section(root, "postgresql");
    Database& db = c.database;
    d.Text(pg, "postgresql.host", db.host);
    d.Text(pg, "postgresql.port", db.port);
    d.Text(pg, "postgresql.db", db.db);
    d.Text(pg, "postgresql.driver", db.driver);
    d.Text(pg, "postgresql.username", db.username);
    d.Text(pg, "postgresql.password", db.password);
    d.Text(pg, "postgresql.ssl-mode", db.ssl_mode);
    d.Bool(pg, "postgresql.debug", db.debug);
    d.Integer(pg, "postgresql.max-idle-connections-in-second", db.max_idle_connections_in_second);
    d.Integer(pg, "postgresql.max-open-connections-in-second", db.max_open_connections_in_second);
    d.Integer(pg, "postgresql.connection-max-life-time-in-second", db.connection_max_lifetime_in_second);
    d.Integer(pg, "postgresql.reply-spin-microseconds", db.reply_spin_microseconds);

    auto jwt = d.Section(root, "jwt");
    std::optional<YAML::Node> token;
    // Section needs a real node as its parent, hence the guard. Without a jwt section token stays
    // empty, and the two reads below leave their defaults.
    if (jwt) token = d.Section(*jwt, "jwt.token");
    d.Integer(token, "jwt.token.expires-ttl", c.jwt.token.expires_ttl);
    d.Text(token, "jwt.token.secret", c.jwt.token.secret);

    auto log = d.Section(root, "log");
    d.Text(log, "log.log_format", c.log.log_format);
    d.Text(log, "log.log_level", c.log.log_level);

    auto s3 = d.Section(root, "s3");
    d.Text(s3, "s3.access_key_id", c.s3.access_key_id);
    d.Text(s3, "s3.access_key_secret", c.s3.access_key_secret);
    d.Text(s3, "s3.endpoint", c.s3.endpoint);
    d.Text(s3, "s3.bucket_name", c.s3.bucket_name);
    d.Text(s3, "s3.photo_folder", c.s3.photo_folder);
    d.Text(s3, "s3.log_level", c.s3.log_level);
    d.Text(s3, "s3.host_url", c.s3.host_url);

    auto auth = d.Section(root, "auth");
    AuthConfig& a = c.auth;
    d.Integer(auth, "auth.email-max-failures", a.email_max_failures);
    d.Integer(auth, "auth.email-window-in-second", a.email_window_in_second);
    d.Integer(auth, "auth.email-max-backoff-in-second", a.email_max_backoff_in_second);
    d.Integer(auth, "auth.address-max-failures", a.address_max_failures);
    d.Integer(auth, "auth.address-window-in-second", a.address_window_in_second);
    d.Text(auth, "auth.trusted-proxies", a.trusted_proxies);
    d.Integer(auth, "auth.bcrypt-threads", a.bcrypt_threads);
    d.Integer(auth, "auth.bcrypt-queue-per-thread", a.bcrypt_queue_per_thread);
    auto metrics = d.Section(root, "metrics");
    d.Text(metrics, "metrics.address", c.metrics.address);
    d.Text(metrics, "metrics.port", c.metrics.port);
    auto audit = d.Section(root, "audit");
    d.Integer(audit, "audit.seal-minutes", c.audit.seal_minutes);
    d.Text(audit, "audit.tsa-url", c.audit.tsa_url);
    d.Text(audit, "audit.tsa-ca-file", c.audit.tsa_ca_file);
    auto letters = d.Section(root, "letters");
    d.Text(letters, "letters.time-zone", c.letters.time_zone);
    auto events = d.Section(root, "events");
    d.Integer(events, "events.retention-days", c.events.retention_days);
    d.Integer(events, "events.stream-heartbeat-seconds", c.events.stream_heartbeat_seconds);
    auto webhooks = d.Section(root, "webhooks");
    d.Text(webhooks, "webhooks.secret-key", c.webhooks.secret_key);
    d.Bool(webhooks, "webhooks.allow-private-targets", c.webhooks.allow_private_targets);
    d.Integer(webhooks, "webhooks.timeout-in-second", c.webhooks.timeout_in_second);
    d.Integer(webhooks, "webhooks.first-retry-in-millisecond", c.webhooks.first_retry_in_millisecond);
    d.Integer(webhooks, "webhooks.max-retry-in-millisecond", c.webhooks.max_retry_in_millisecond);
    d.Integer(webhooks, "webhooks.give-up-in-second", c.webhooks.give_up_in_second);
    d.Integer(webhooks, "webhooks.poll-in-millisecond", c.webhooks.poll_in_millisecond);
    d.Integer(webhooks, "webhooks.workers", c.webhooks.workers);
    auto search = d.Section(root, "search");
    d.Integer(search, "search.max-file-mib", c.search.max_file_mib);
    d.Integer(search, "search.max-pages", c.search.max_pages);
    d.Integer(search, "search.max-text-kib", c.search.max_text_kib);
    d.Integer(search, "search.job-seconds", c.search.job_seconds);
    d.Integer(search, "search.max-memory-mib", c.search.max_memory_mib);
    d.Text(search, "search.ocr-languages", c.search.ocr_languages);
    d.Integer(search, "search.workers", c.search.workers);
    return c;
}

std::string ErrnoText(int err) { return std::generic_category().message(err); }

}  // namespace

// Matches the mode exactly, and null, empty or unknown text falls back to development. The result
// is one of the constants, not a view into the caller's string, so it does not depend on the
// environment's storage.
std::string_view RunModeFor(const char* env_mode) {
    if (env_mode != nullptr) {
        const std::string_view mode(env_mode);
        if (mode == kModeLocal) return kModeLocal;
        if (mode == kModeDevelopment) return kModeDevelopment;
        if (mode == kModeProduction) return kModeProduction;
    }
    return kModeDevelopment;
}

// The path is relative, so the process must start in the directory that holds infra.
std::string ConfigFilePath(std::string_view mode) { return fmt::format("infra/{}.yaml", mode); }

Result<Config> ParseConfig(std::string_view yaml_text, std::string_view source_name) {
    YAML::Node root;
    try {
        root = YAML::Load(std::string(yaml_text));
    } catch (const YAML::Exception& e) {
        return Fail(fmt::format("failed to read config file: {}: yaml: line {}, column {}: {}", source_name,
                                e.mark.line + 1, e.mark.column + 1, e.msg));
    }
    // An empty document, or one with nothing but comments, is valid and gives the defaults.
    if (root.IsNull()) return Config{};
    if (!root.IsMap()) return Fail(std::string("failed to unmarshal config: expected a map at the top level"));

    Decoder decoder;
    Config config;
    try {
        config = Decode(root, decoder);
    } catch (const YAML::Exception& e) {
        return Fail(fmt::format("failed to unmarshal config: {}", e.msg));
    }
    // Decode returns a Config even after a misfit, so this check keeps a partly filled one from
    // reaching the caller.
    if (!decoder.ok()) return Fail(fmt::format("failed to unmarshal config: {}", decoder.error()));
    return config;
}

Result<Config> LoadConfigFrom(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(fmt::format("failed to read config file: open {}: {}", path, ErrnoText(errno)));
    std::string text;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            // Zero bytes marks the end of the file. A read interrupted by a signal matches no
            // branch and is simply tried again.
            break;
        } else if (errno != EINTR) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Fail(fmt::format("failed to read config file: read {}: {}", path, ErrnoText(err)));
        }
    }
    ::close(fd);
    return ParseConfig(text, path);
}

// Must run after parsing, because it fills only what the file left open. The api_docs test asks
// whether the optional is unset, so an explicit false outside production and an explicit true in
// production both stand.
void ApplyModeDefaults(Config& config, std::string_view mode) {
    // The reference page is for developers; a production installation opts in.
    if (!config.server.api_docs) config.server.api_docs = mode != kModeProduction;
    // Covers a time zone written as an empty string, which Text stores over the default.
    if (config.letters.time_zone.empty()) config.letters.time_zone = Letters{}.time_zone;
}

// The reference stays valid until static destruction at exit, and later changes to the file or to
// ENV_MODE have no effect on a running process.
const Config& LoadConfig() {
    // A function-local static: loaded once, and concurrent first callers wait for that one load.
    static const Config config = [] {
        const std::string_view mode = RunModeFor(std::getenv("ENV_MODE"));
        auto loaded = LoadConfigFrom(ConfigFilePath(mode));
        if (!loaded) {
            // This can run before logger::Setup: main calls Setup only afterwards, since the log
            // level and format come from this very config.
            logger::ProcessLog(loaded.error().message());
            std::exit(1);
        }
        ApplyModeDefaults(*loaded, mode);
        return std::move(*loaded);
    }();
    return config;
}

}  // namespace kelvora
