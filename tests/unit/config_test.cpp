/*
 * Checks how YAML text becomes a Config and how the running mode chooses the file it is read from.
 * Most tests hand text straight to ParseConfig, directly or through MustParse, and compare fields
 * or pieces of the error message. Mode-dependent settings take a second step: ApplyModeDefaults
 * fills in what the text left open. The file tests go through LoadConfigFrom, and the last group
 * runs LoadConfig in a child process, because it reads ENV_MODE and a path relative to the working
 * directory, keeps its first result and ends the process on failure.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/configs.hpp"

namespace kelvora {
namespace {

// The mode is matched exactly: "Production" and "production " with a trailing blank are both
// unknown. Unknown, empty and unset values all fall back to development, so a misspelt mode does
// not stop the start by itself.
TEST(RunModeTest, PicksFileFromEnvMode) {
    struct Case {
        const char* env;
        std::string file;
    };
    const Case cases[] = {
        {nullptr, "infra/development.yaml"},
        {"", "infra/development.yaml"},
        {"Production", "infra/development.yaml"},
        {"production", "infra/production.yaml"},
        {"local", "infra/local.yaml"},
        {"development", "infra/development.yaml"},
        {"bogus", "infra/development.yaml"},
        {"production ", "infra/development.yaml"},
    };
    for (const auto& c : cases) {
        // The null pointer stands for an unset variable and must not be streamed as a C string,
        // hence the replacement text.
        EXPECT_EQ(ConfigFilePath(RunModeFor(c.env)), c.file) << (c.env ? c.env : "<unset>");
    }
}

// ASSERT macros need a function returning void, so a failure is recorded with EXPECT and a default
// Config is handed back. The calling test then goes on, and its later mismatches are only
// consequences of the first failure.
Config MustParse(std::string_view yaml) {
    auto parsed = ParseConfig(yaml);
    EXPECT_TRUE(parsed.has_value()) << parsed.error().message();
    return parsed.value_or(Config{});
}

// Each key gets a value that differs from the default, so a key that is not wired to its field
// shows up. Key styles vary by section: the s3 and log keys use underscores, the others hyphens.
TEST(ParseConfigTest, ReadsEveryKey) {
    const Config c = MustParse(R"(
server:
  port: "8080"
  common-url: https://example.test
  local-url: http://localhost:8080
  socket-threads: 6
  idle-spin-microseconds: 5
  max-connections-per-address: 32
  request-buffer-mib: 128
  header-timeout-in-second: 4
  body-timeout-in-second: 7
  drain-timeout-in-second: 20
postgresql:
  host: db.internal
  port: "5432"
  db: letters
  driver: postgres
  username: app
  password: pw
  ssl-mode: disable
  debug: true
  max-idle-connections-in-second: 5
  max-open-connections-in-second: 20
  connection-max-life-time-in-second: 300
  reply-spin-microseconds: 50
jwt:
  token:
    expires-ttl: 48
    secret: s3cr3t
log:
  log_format: json
  log_level: info
s3:
  access_key_id: AK
  access_key_secret: SK
  endpoint: http://127.0.0.1:4568
  bucket_name: b
  photo_folder: photos
  log_level: debug
  host_url: http://files.test
metrics:
  address: 10.0.0.7
  port: "9464"
)");
    EXPECT_EQ(c.server.port, "8080");
    EXPECT_EQ(c.metrics.address, "10.0.0.7");
    EXPECT_EQ(c.metrics.port, "9464");
    // The key is common-url although the field is base_url; renaming either one alone breaks the
    // mapping.
    EXPECT_EQ(c.server.base_url, "https://example.test");
    EXPECT_EQ(c.server.local_url, "http://localhost:8080");
    EXPECT_EQ(c.server.socket_threads, 6);
    EXPECT_EQ(c.server.idle_spin_microseconds, 5);
    EXPECT_EQ(c.server.max_connections_per_address, 32);
    EXPECT_EQ(c.server.request_buffer_mib, 128);
    EXPECT_EQ(c.server.header_timeout_in_second, 4);
    EXPECT_EQ(c.server.body_timeout_in_second, 7);
    EXPECT_EQ(c.server.drain_timeout_in_second, 20);
    EXPECT_EQ(c.database.host, "db.internal");
    EXPECT_EQ(c.database.port, "5432");
    EXPECT_EQ(c.database.db, "letters");
    EXPECT_EQ(c.database.driver, "postgres");
    EXPECT_EQ(c.database.username, "app");
    EXPECT_EQ(c.database.password, "pw");
    EXPECT_EQ(c.database.ssl_mode, "disable");
    EXPECT_TRUE(c.database.debug);
    EXPECT_EQ(c.database.max_idle_connections_in_second, 5);
    EXPECT_EQ(c.database.max_open_connections_in_second, 20);
    EXPECT_EQ(c.database.connection_max_lifetime_in_second, 300);
    EXPECT_EQ(c.database.reply_spin_microseconds, 50);
    EXPECT_EQ(c.jwt.token.expires_ttl, 48);
    EXPECT_EQ(c.jwt.token.secret, "s3cr3t");
    EXPECT_EQ(c.log.log_format, "json");
    EXPECT_EQ(c.log.log_level, "info");
    EXPECT_EQ(c.s3.bucket_name, "b");
    EXPECT_EQ(c.s3.photo_folder, "photos");
    EXPECT_EQ(c.s3.log_level, "debug");

    // The credentials, endpoint and host address are read through the getters of a const
    // FileConfig.
    const FileConfig& files = c.s3;
    EXPECT_EQ(files.GetAccessKeyID(), "AK");
    EXPECT_EQ(files.GetAccessKeySecret(), "SK");
    EXPECT_EQ(files.GetEndpoint(), "http://127.0.0.1:4568");
    EXPECT_EQ(files.GetHostURL(), "http://files.test");

    // The DSN carries the connection parameters only, so driver, debug, pool sizes and spin time
    // are absent. The time zone is a fixed part of it and has no key in this document.
    EXPECT_EQ(c.database.DSN(),
              "host=db.internal port=5432 dbname=letters user=app password=pw sslmode=disable TimeZone=Asia/Jakarta");
}

TEST(ParseConfigTest, KeysMatchWithoutRegardToCase) {
    // Case is ignored at every level, for sections, nested sections and leaves alike. The unquoted
    // 9000 also shows that a number is accepted where the field is text.
    const Config c = MustParse(R"(
SERVER:
  PORT: 9000
PostgreSQL:
  Host: h
  SSL-Mode: require
  Max-Open-Connections-In-Second: 7
Jwt:
  TOKEN:
    Secret: k
LOG:
  Log_Level: ERROR
S3:
  Host_URL: http://x
)");
    EXPECT_EQ(c.server.port, "9000");
    EXPECT_EQ(c.database.host, "h");
    EXPECT_EQ(c.database.ssl_mode, "require");
    EXPECT_EQ(c.database.max_open_connections_in_second, 7);
    EXPECT_EQ(c.jwt.token.secret, "k");
    EXPECT_EQ(c.log.log_level, "ERROR");  // values keep their case
    EXPECT_EQ(c.s3.GetHostURL(), "http://x");
}

TEST(ParseConfigTest, MissingKeysLeaveEmptyValues) {
    // Three kinds of absence in one document: keys that are missing, host with a null value, and
    // an unknown section that has to be ignored rather than refused.
    const Config c = MustParse("server:\n  port: 1\npostgresql:\n  host:\nunknown: {a: 1}\n");
    EXPECT_EQ(c.server.port, "1");
    EXPECT_EQ(c.server.base_url, "");
    EXPECT_EQ(c.server.socket_threads, 0);
    // Not every missing number becomes 0: this one and reply_spin_microseconds below have defaults
    // of their own.
    EXPECT_EQ(c.server.idle_spin_microseconds, 20);
    EXPECT_EQ(c.database.host, "");  // null value
    EXPECT_EQ(c.database.max_open_connections_in_second, 0);
    EXPECT_EQ(c.database.connection_max_lifetime_in_second, 0);
    EXPECT_EQ(c.database.reply_spin_microseconds, 1000);
    EXPECT_FALSE(c.database.debug);
    EXPECT_EQ(c.jwt.token.expires_ttl, 0);
    EXPECT_EQ(c.jwt.token.secret, "");
    EXPECT_EQ(c.s3.GetEndpoint(), "");
    // No metrics section: the listener stays off, and would be local only.
    EXPECT_EQ(c.metrics.port, "");
    EXPECT_EQ(c.metrics.address, "127.0.0.1");

    // An empty document is a valid configuration, not an error.
    const Config empty = MustParse("");
    EXPECT_EQ(empty.server.port, "");
    // Empty parameters stay in the DSN as bare names with "=" instead of being left out.
    EXPECT_EQ(empty.database.DSN(), "host= port= dbname= user= password= sslmode= TimeZone=Asia/Jakarta");
}

TEST(ParseConfigTest, LastOfCaseVariantsWins) {
    // Both spellings name the same setting, so the order in the document decides and 2 replaces 1.
    EXPECT_EQ(MustParse("server:\n  Port: 1\n  port: 2\n").server.port, "2");
}

// What a single scalar turns into, or that it is refused.
TEST(ParseConfigTest, ScalarConversions) {
    // expect depends on ok: for an accepted text it is the whole output of show, for a refused one
    // a fragment that the message must contain.
    struct Case {
        std::string yaml;
        bool ok;
        std::string expect;  // the field's value as text, or a piece of the error
    };
    // Joins port, open connections, lifetime, debug and token lifetime. "|25|0|F|0" therefore
    // means an empty port, 25 connections and the rest at their defaults, so each row also proves
    // that the other four fields were not touched.
    auto show = [](const Config& c) {
        return c.server.port + "|" + std::to_string(c.database.max_open_connections_in_second) + "|" +
               std::to_string(c.database.connection_max_lifetime_in_second) + "|" + (c.database.debug ? "T" : "F") +
               "|" + std::to_string(c.jwt.token.expires_ttl);
    };
    // Quoting matters for booleans: plain yes is true, while the quoted 'yes' is refused and the
    // quoted 'true' is accepted. Width matters for integers: 10000000000 fits the connection
    // lifetime but is out of range for the connection count, and 9223372036854775808 is one more
    // than a signed 64-bit value can hold. An empty string counts as 0, one leading plus is
    // allowed, and "+-5" is not.
    const Case cases[] = {
        {"server: {port: 8080}", true, "8080|0|0|F|0"},
        {"server: {port: '8080'}", true, "8080|0|0|F|0"},
        {"server: {port: true}", true, "true|0|0|F|0"},
        {"postgresql: {max-open-connections-in-second: '25'}", true, "|25|0|F|0"},
        {"postgresql: {max-open-connections-in-second: -3}", true, "|-3|0|F|0"},
        {"postgresql: {max-open-connections-in-second: ''}", true, "|0|0|F|0"},
        {"postgresql: {connection-max-life-time-in-second: 10000000000}", true, "|0|10000000000|F|0"},
        {"postgresql: {connection-max-life-time-in-second: '9223372036854775807'}", true, "|0|9223372036854775807|F|0"},
        {"jwt: {token: {expires-ttl: '24'}}", true, "|0|0|F|24"},
        {"postgresql: {debug: true}", true, "|0|0|T|0"},
        {"postgresql: {debug: 'true'}", true, "|0|0|T|0"},
        {"postgresql: {debug: False}", true, "|0|0|F|0"},
        {"postgresql: {debug: yes}", true, "|0|0|T|0"},
        {"postgresql: {debug: 1}", true, "|0|0|T|0"},
        {"postgresql: {debug: 'yes'}", false, "postgresql.debug"},
        {"postgresql: {debug: maybe}", false, "postgresql.debug"},
        {"postgresql: {max-open-connections-in-second: abc}", false, "postgresql.max-open-connections-in-second"},
        {"postgresql: {max-open-connections-in-second: '+7'}", true, "|7|0|F|0"},
        {"postgresql: {max-open-connections-in-second: 1.5}", false, "cannot parse \"1.5\""},
        {"postgresql: {max-open-connections-in-second: '+-5'}", false, "cannot parse \"+-5\""},
        {"postgresql: {max-open-connections-in-second: true}", false, "as an integer"},
        {"postgresql: {max-open-connections-in-second: 10000000000}", false, "out of range"},
        {"postgresql: {connection-max-life-time-in-second: 9223372036854775808}", false, "cannot parse"},
        {"jwt: {token: {expires-ttl: 24h}}", false, "jwt.token.expires-ttl"},
        {"server: {port: {a: 1}}", false, "server.port"},
        {"server: {port: [1, 2]}", false, "server.port"},
        {"server: 8080", false, "'server'"},
        {"jwt: {token: x}", false, "jwt.token"},
        {"- a\n- b", false, "top level"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseConfig(c.yaml);
        if (c.ok) {
            // Fatal, because the next line dereferences the result. It also ends the loop, so rows
            // after the first wrong verdict are not run.
            ASSERT_TRUE(parsed.has_value()) << c.yaml << ": " << parsed.error().message();
            EXPECT_EQ(show(*parsed), c.expect) << c.yaml;
        } else {
            ASSERT_FALSE(parsed.has_value()) << c.yaml;
            const std::string& msg = parsed.error().message();
            // This prefix marks text that is valid YAML but does not fit the configuration; text
            // that cannot be read as YAML gets a different prefix, tested below.
            EXPECT_TRUE(msg.starts_with("failed to unmarshal config: ")) << msg;
            EXPECT_NE(msg.find(c.expect), std::string::npos) << c.yaml << " -> " << msg;
        }
    }
}

// server.api-docs as written, and what each run mode makes of it.
TEST(ParseConfigTest, ApiDocsSwitchAndModeDefaults) {
    // A refused row puts the piece of the error into local and leaves the other two empty.
    struct Case {
        std::string yaml;
        std::string local, development, production;  // "on", "off", or a piece of the error
    };
    // A missing key, a null and an empty string all count as not set, and only then does the mode
    // decide. An explicit true or false wins in every mode, so the documentation can be switched
    // on in production too.
    const Case cases[] = {
        {"server: {port: 1}", "on", "on", "off"},
        {"server: {api-docs: }", "on", "on", "off"},
        {"server: {api-docs: ''}", "on", "on", "off"},
        {"server: {api-docs: false}", "off", "off", "off"},
        {"server: {api-docs: true}", "on", "on", "on"},
        {"server: {API-Docs: off}", "off", "off", "off"},
        {"server: {api-docs: 'yes'}", "server.api-docs", "", ""},
    };
    for (const auto& c : cases) {
        auto parsed = ParseConfig(c.yaml);
        if (!parsed) {
            EXPECT_NE(parsed.error().message().find(c.local), std::string::npos) << c.yaml;
            continue;
        }
        // Reached only when the text was accepted. An empty development column marks a row that
        // should have been refused, so this catches a wrong acceptance.
        EXPECT_FALSE(c.development.empty()) << c.yaml << " was accepted";
        const std::pair<std::string_view, std::string> modes[] = {
            {kModeLocal, c.local}, {kModeDevelopment, c.development}, {kModeProduction, c.production}};
        for (const auto& [mode, expect] : modes) {
            // A fresh copy for each mode, since ApplyModeDefaults writes into its argument. With a
            // shared one, the value filled in for local would look like an explicit setting to
            // production, and the first row would give "on" instead of "off".
            Config config = *parsed;
            ApplyModeDefaults(config, mode);
            // After the defaults the optional must hold a value in every mode; the next line
            // dereferences it.
            ASSERT_TRUE(config.server.api_docs.has_value());
            EXPECT_EQ(*config.server.api_docs ? "on" : "off", expect) << c.yaml << " in " << mode;
        }
    }
}

TEST(ParseConfigTest, RefusedSecretIsNotShown) {
    // A list where text is expected forces a conversion error. Errors for other keys quote the
    // offending value, as in cannot parse "1.5", and for the password that must not happen.
    auto parsed = ParseConfig("postgresql:\n  password: [hunter2]\n");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message().find("hunter2"), std::string::npos) << parsed.error().message();
}

TEST(ParseConfigTest, TextThatIsNotYamlIsAReadFailure) {
    // The bracket is never closed, so the YAML parser itself fails. The second argument serves
    // only to name the source in the message; no such file is needed.
    auto parsed = ParseConfig("server:\n  port: [1, 2\n", "infra/x.yaml");
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(parsed.error().message().starts_with("failed to read config file: infra/x.yaml: "))
        << parsed.error().message();
}

TEST(LoadConfigFromTest, MissingFileIsAReadFailure) {
    // The whole message is compared, including the path and the system's own text for the failure.
    auto loaded = LoadConfigFrom("/nonexistent-dir/development.yaml");
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(),
              "failed to read config file: open /nonexistent-dir/development.yaml: No such file or directory");
}

TEST(LoadConfigFromTest, DirectoryIsAReadFailure) {
    auto loaded = LoadConfigFrom("/");
    ASSERT_FALSE(loaded.has_value());
    // Only the prefix is fixed here, which leaves the reason for failing on a directory open.
    EXPECT_TRUE(loaded.error().message().starts_with("failed to read config file: ")) << loaded.error().message();
}

// The whole start-up path runs in a child process: it changes directory and environment and may exit.
class LoadConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // directories.
        dir_ = std::filesystem::temp_directory_path() / ("cfg-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_ / "infra");
        // The temporary stream is closed at the end of the statement, so the content is on disk
        // before the child process reads it. The two ports differ so that the loaded file can be
        // told from its port, and infra/local.yaml is left out for the test of a missing file.
        std::ofstream(dir_ / "infra" / "production.yaml") << "server:\n  port: 9999\n";
        std::ofstream(dir_ / "infra" / "development.yaml") << "server:\n  port: 1111\n";
    }
    // Runs in the parent, whose working directory never moved into dir_, so the tree can be
    // removed.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(LoadConfigTest, LoadsTheFileOfTheModeOnce) {
    // The child reports through its exit code: 0 for success and 3 for a wrong result, which stays
    // distinct from the 1 that LoadConfig uses when it fails. Changes to directory and environment
    // vanish with the child. The empty pattern accepts any output on the error stream.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir_);
            ::setenv("ENV_MODE", "production", 1);
            const Config& first = LoadConfig();
            ::setenv("ENV_MODE", "development", 1);
            const Config& second = LoadConfig();
            std::_Exit(first.server.port == "9999" && &first == &second ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadConfigTest, UnknownModeFallsBackToDevelopment) {
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir_);
            ::setenv("ENV_MODE", "Production", 1);
            std::_Exit(LoadConfig().server.port == "1111" ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoadConfigTest, MissingFileEndsTheProcess) {
    // "local" is a known mode whose file is absent, and there must be no fallback to development
    // here. If LoadConfig returned, the child would end with 0 and the expected code 1 would not
    // be met. The message has to reach the error stream, since that is what the pattern is matched
    // against.
    EXPECT_EXIT(
        {
            std::filesystem::current_path(dir_);
            ::setenv("ENV_MODE", "local", 1);
            LoadConfig();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), "failed to read config file: open infra/local.yaml");
}

}  // namespace
}  // namespace kelvora
