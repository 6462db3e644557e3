// The service frame over real HTTP against the real binary: pipeline, routing rules, request context in
// the log lines, line formats, protocol limits, start-up failures and shutdown.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/app/http_server.hpp"
#include "internal/router/router.hpp"

namespace kelvora::itest {
namespace {

// The ten context fields every context line carries.
const std::vector<std::string> kContextFields = {"CorrelationID", "OrganizationIDKey", "DepartmentID", "AppVersion",
                                                 "AppID",         "AppType",           "UserID",       "platform",
                                                 "deviceOS",      "userLocale"};

// Besides the layout this fixes the version digit, 4, and the variant digit, one of 8, 9, a or b.
// Upper-case hex digits do not match.
const std::regex kUuidV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// Whole seconds followed by Z or a numeric offset: 2024-01-02T03:04:05+07:00 matches, and the same
// time with a fraction of a second does not.
const std::regex kRfc3339Seconds(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$)");
// Exactly six digits after the point: 0.001234 matches, 0.0012 does not.
const std::regex kSixDecimals(R"(^\d+\.\d{6}$)");

// The placeholder makes a missing header differ from one sent with an empty value and names the
// problem in the failure text.
void ExpectCors(const HttpResponse& r) {
    for (const auto& [name, value] : kCorsHeaders) {
        EXPECT_EQ(r.Header(name).value_or("<absent>"), value) << name;
    }
}

// A name the message does not contain comes back as an empty string.
std::string StatValue(const json::object& line, const std::string& name) {
    return ParseStatMessage(Field(line, "msg"))[name];
}

// Lines with this correlation id; call after SyncLogs or after the process ended.
std::vector<json::object> LinesWithId(const ServerProcess& server, std::string_view id) {
    std::vector<json::object> out;
    for (auto& line : server.JsonLogs()) {
        if (Field(line, "CorrelationID") == id) out.push_back(std::move(line));
    }
    return out;
}

// The one statistics line of the request with this correlation id when `expected`; otherwise checks that
// the request wrote no line. Nullopt, with the failure recorded, unless a statistics line was expected
// and found.
std::optional<json::object> StatLineWithId(ServerProcess& server, std::string_view id, bool expected) {
    // The log has to be caught up first. Without that, finding no line would not prove that the
    // request wrote none.
    if (!server.SyncLogs()) {
        ADD_FAILURE() << "the server's log did not catch up";
        return std::nullopt;
    }
    auto lines = LinesWithId(server, id);
    if (!expected) {
        EXPECT_TRUE(lines.empty()) << server.Stdout();
        return std::nullopt;
    }
    // Two lines fail as well as none, so a request that is logged twice is noticed.
    if (lines.size() != 1u) {
        ADD_FAILURE() << "expected one line with id " << id << ", got " << lines.size() << "\n" << server.Stdout();
        return std::nullopt;
    }
    if (!IsStatLine(lines[0])) {
        ADD_FAILURE() << "not a statistics line: " << server.Stdout();
        return std::nullopt;
    }
    return std::move(lines[0]);
}

// ---------------------------------------------------------------- pipeline and routing

class FrameTest : public ServerTest {};

// The health route logs a line of its own and is left out of the statistics, so one request leaves
// exactly one line in the log. That line still carries the caller's correlation id.
TEST_F(FrameTest, HealthAnswersAndWritesOnlyItsOwnLine) {
    auto r = client().Get("/health", {{"debug-id", "health-1"}});
    EXPECT_EQ(r.status, 200) << r.Describe();
    EXPECT_EQ(r.body, R"({"status":"Healthy!!"})");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Debug-Id").value_or(""), "health-1");
    ExpectCors(r);

    ASSERT_TRUE(server().SyncLogs());
    auto lines = server().JsonLogs();
    ASSERT_EQ(lines.size(), 1u) << server().Stdout();
    EXPECT_EQ(Field(lines[0], "msg"), "Health Check success");
    EXPECT_EQ(Field(lines[0], "Method"), "healthCheck");
    EXPECT_EQ(Field(lines[0], "level"), "info");
    EXPECT_EQ(Field(lines[0], "CorrelationID"), "health-1");
    EXPECT_TRUE(server().StatLines().empty());
}

// The target is what goes on the wire; path and query are how the statistics line must report it.
// For example /api/v1/nothing?x=1&y=two must be logged as path /api/v1/nothing and query
// x=1&y=two.
struct UnroutedCase {
    std::string name;
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    bool stat_line;  // the statistics logger leaves out exactly "/health"
};
// GoogleTest finds this overload through the argument's namespace and shows the case name in its
// messages instead of the raw bytes of the struct.
void PrintTo(const UnroutedCase& c, std::ostream* os) { *os << c.name; }

class UnroutedTest : public ServerTest, public ::testing::WithParamInterface<UnroutedCase> {};

// An unmatched request still passes the chain: the 404 carries the correlation id and the CORS
// headers and, except under /health, leaves a statistics line.
TEST_P(UnroutedTest, AnswersPlainNotFoundAfterTheChain) {
    const auto& c = GetParam();
    const std::string id = "unrouted-" + c.name;
    auto r = client().Request(c.method, c.target, {}, {{"debug-id", id}});
    EXPECT_EQ(r.status, 404) << r.Describe();
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain");
    EXPECT_EQ(r.Header("Debug-Id").value_or(""), id);
    ExpectCors(r);

    // For the health cases the helper itself checks that nothing was logged and returns nullopt,
    // so the test ends here. It also ends here when an expected line is missing, with the failure
    // already recorded.
    const auto line = StatLineWithId(server(), id, c.stat_line);
    if (!line) return;
    EXPECT_EQ(StatValue(*line, "RequestMethod"), c.method);
    EXPECT_EQ(StatValue(*line, "RequestPath"), c.path);
    EXPECT_EQ(StatValue(*line, "RequestURLQueryParam"), c.query);
    EXPECT_EQ(StatValue(*line, "ResponseStatusCode"), "404");
    EXPECT_EQ(StatValue(*line, "ResponseStatusText"), "Not Found");
}

// A known path with the wrong method is answered 404 like an unknown path, not 405. The case names
// become part of the test names, so they may hold only letters, digits and underscores and must
// differ from each other.
INSTANTIATE_TEST_SUITE_P(
    Frame, UnroutedTest,
    ::testing::Values(UnroutedCase{"unknown_path", "GET", "/nope", "/nope", "", true},
                      UnroutedCase{"unknown_api_path", "GET", "/api/v1/nothing?x=1&y=two", "/api/v1/nothing",
                                   "x=1&y=two", true},
                      UnroutedCase{"deeper_put", "PUT", "/nope/deeper", "/nope/deeper", "", true},
                      UnroutedCase{"root_patch", "PATCH", "/", "/", "", true},
                      UnroutedCase{"login_is_post_only", "GET", "/api/v1/auth/login", "/api/v1/auth/login", "", true},
                      UnroutedCase{"health_wrong_method_post", "POST", "/health", "/health", "", false},
                      UnroutedCase{"health_wrong_method_delete", "DELETE", "/health", "/health", "", false}),
    [](const auto& test_case) { return test_case.param.name; });

// A path that would match without its final slash is redirected before the chain runs, so the
// answer has no correlation id and the log stays empty. A GET gets 301; the POST gets 307, which
// tells the client to repeat the same method and body.
TEST_F(FrameTest, TrailingSlashRedirectsWithoutTheChain) {
    struct Case {
        std::string method;
        std::string target;
        int status;
        std::string location;
    };
    const std::vector<Case> cases = {
        {"GET", "/health/", 301, "/health"},
        {"GET", "/api/v1/users/", 301, "/api/v1/users"},
        {"POST", "/api/v1/auth/login/", 307, "/api/v1/auth/login"},
    };
    for (const auto& c : cases) {
        auto r = client().Request(c.method, c.target, c.method == "POST" ? "{}" : "", {{"debug-id", "redirect"}});
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << "\n" << r.Describe();
        EXPECT_EQ(r.Header("Location").value_or(""), c.location) << c.target;
        EXPECT_FALSE(r.HasHeader("Debug-Id")) << c.target;
        // Without the chain, but with the CORS headers of every answer.
        ExpectCors(r);
    }
    ASSERT_TRUE(server().SyncLogs());
    // Checked once after all the redirects, so a log line from any of them fails the test.
    EXPECT_TRUE(server().LogLines().empty()) << server().Stdout();
}

struct OptionsCase {
    std::string name;
    std::string path;
    bool with_token;
    bool stat_line;
};
void PrintTo(const OptionsCase& c, std::ostream* os) { *os << c.name; }

class PreflightTest : public ServerTest, public ::testing::WithParamInterface<OptionsCase> {};

// A preflight is answered 204 for known and unknown paths alike, with no body, and passes the
// chain far enough to be logged.
TEST_P(PreflightTest, EndsWith204AndCorsHeaders) {
    const auto& c = GetParam();
    const std::string id = "options-" + c.name;
    Headers headers = {{"debug-id", id}};
    // The token is invalid on purpose: the answer must stay 204, which shows that a preflight is
    // not turned away for bad credentials.
    if (c.with_token) headers.emplace_back("Authorization", "Bearer not-a-token");
    auto r = client().Request("OPTIONS", c.path, {}, headers);
    EXPECT_EQ(r.status, 204) << r.Describe();
    ExpectCors(r);
    EXPECT_EQ(r.Header("Content-Type").value_or(""), "application/json");
    EXPECT_EQ(r.Header("Debug-Id").value_or(""), id);
    EXPECT_EQ(r.body, "");

    const auto line = StatLineWithId(server(), id, c.stat_line);
    if (!line) return;
    EXPECT_EQ(StatValue(*line, "RequestMethod"), "OPTIONS");
    EXPECT_EQ(StatValue(*line, "RequestPath"), c.path);
    EXPECT_EQ(StatValue(*line, "ResponseStatusCode"), "204");
    EXPECT_EQ(StatValue(*line, "ResponseStatusText"), "No Content");
}

// The expectations differ only in the statistics line, which is missing for /health just as it is
// for the other methods.
INSTANTIATE_TEST_SUITE_P(Frame, PreflightTest,
                         ::testing::Values(OptionsCase{"guarded_group", "/api/v1/users", false, true},
                                           OptionsCase{"guarded_group_with_token", "/api/v1/users", true, true},
                                           OptionsCase{"with_parameter", "/api/v1/letters/incoming/123", true, true},
                                           OptionsCase{"unknown_path", "/nope/x", false, true},
                                           OptionsCase{"health_is_not_counted", "/health", false, false}),
                         [](const auto& test_case) { return test_case.param.name; });

// ---------------------------------------------------------------- correlation id and request context

TEST_F(FrameTest, CorrelationHeaderIsEchoedInAnySpelling) {
    // Every spelling sends a different id, so the line waited for cannot be one left by an earlier
    // round.
    for (const std::string name : {"debug-id", "Debug-Id", "DEBUG-ID"}) {
        const std::string id = "abc-" + name;
        auto r = client().Get("/nope", {{name, id}});
        EXPECT_EQ(r.Header("debug-id").value_or(""), id) << name;
        auto line = server().WaitForStatLine(id);
        ASSERT_TRUE(line.has_value()) << name << "\n" << server().Stdout();
    }
    auto r = client().Get("/nope", {{"debug-id", "abc"}});
    EXPECT_EQ(r.Header("Debug-Id").value_or(""), "abc");
    auto line = server().WaitForStatLine("abc");
    ASSERT_TRUE(line.has_value()) << server().Stdout();
    EXPECT_EQ(Field(*line, "CorrelationID"), "abc");
}

// Two requests without the header and one with an empty value: the empty value must be treated as
// absent. The insert reports false for an id already in the set, so a fixed or repeated id fails.
TEST_F(FrameTest, MissingOrEmptyCorrelationHeaderGetsFreshUuids) {
    std::set<std::string> seen;
    const std::vector<Headers> requests = {{}, {}, {{"debug-id", ""}}};
    for (const auto& headers : requests) {
        auto r = client().Get("/nope", headers);
        const std::string id = r.Header("Debug-Id").value_or("");
        EXPECT_TRUE(std::regex_match(id, kUuidV4)) << id;
        EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
        EXPECT_TRUE(server().WaitForStatLine(id).has_value()) << id << "\n" << server().Stdout();
    }
}

// The request sends nothing but a correlation id, so the other context fields must be present and
// empty rather than left out.
TEST_F(FrameTest, StatLineCarriesSixValuesAndEmptyContextFields) {
    client().Get("/nope/path?a=1&b=two", {{"debug-id", "stat-1"}});
    auto line = server().WaitForStatLine("stat-1");
    ASSERT_TRUE(line.has_value()) << server().Stdout();

    auto stat = ParseStatMessage(Field(*line, "msg"));
    ASSERT_EQ(stat.size(), 6u) << Field(*line, "msg");
    EXPECT_EQ(stat["RequestMethod"], "GET");
    EXPECT_EQ(stat["RequestPath"], "/nope/path");
    EXPECT_EQ(stat["RequestURLQueryParam"], "a=1&b=two");
    EXPECT_EQ(stat["ResponseStatusCode"], "404");
    EXPECT_EQ(stat["ResponseStatusText"], "Not Found");
    EXPECT_TRUE(std::regex_match(stat["ResponseTimeTaken"], kSixDecimals)) << stat["ResponseTimeTaken"];

    EXPECT_EQ(Field(*line, "Method"), "HTTPStatLogger");
    EXPECT_EQ(Field(*line, "level"), "info");
    EXPECT_TRUE(std::regex_match(Field(*line, "time"), kRfc3339Seconds)) << Field(*line, "time");
    // CorrelationID is passed over because this request did set it.
    for (const auto& name : kContextFields) {
        if (name != "CorrelationID") {
            EXPECT_EQ(Field(*line, name), "") << name;
        }
    }
    // Exactly the ten fields, Method, level, msg and time, sorted by name.
    std::vector<std::string> keys;
    // The JSON object keeps its members in the order they were parsed, so this is the order in
    // which the line was written and the sort check below means something.
    for (const auto& member : *line) keys.emplace_back(member.key());
    EXPECT_EQ(keys.size(), 14u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
}

TEST_F(FrameTest, StatLineJsonEscapesMarkupCharacters) {
    const std::string id = "<a&b>";
    auto r = client().Get("/nope", {{"debug-id", id}});
    EXPECT_EQ(r.Header("Debug-Id").value_or(""), id);
    ASSERT_TRUE(server().WaitForStatLine(id).has_value()) << server().Stdout();
    EXPECT_NE(server().Stdout().find(R"("CorrelationID":"\u003ca\u0026b\u003e")"), std::string::npos)
        << server().Stdout();
}

// Only the listed fields are compared, so a case can concentrate on the one or two it is about.
struct ContextCase {
    std::string name;
    Headers headers;
    std::vector<std::pair<std::string, std::string>> fields;  // expected line fields
};
void PrintTo(const ContextCase& c, std::ostream* os) { *os << c.name; }

class RequestContextTest : public ServerTest, public ::testing::WithParamInterface<ContextCase> {};

// The headers are copied because the parameter is const and the correlation id, by which the line
// is found, has to be added to them.
TEST_P(RequestContextTest, CallerHeadersFillTheStatLine) {
    const auto& c = GetParam();
    const std::string id = "context-" + c.name;
    Headers headers = c.headers;
    headers.emplace_back("debug-id", id);
    client().Get("/nope", headers);
    auto line = server().WaitForStatLine(id);
    ASSERT_TRUE(line.has_value()) << server().Stdout();
    for (const auto& [name, value] : c.fields) EXPECT_EQ(Field(*line, name), value) << name;
}

// The cases settle three rules: header names match in any case, the first of two equal headers
// wins, and the locale comes from x-user-locale, then accept-language, then locale. An empty
// x-user-locale counts as missing, so accept-language id-ID is used.
INSTANTIATE_TEST_SUITE_P(
    Frame, RequestContextTest,
    ::testing::Values(ContextCase{"all_caller_headers",
                                  {{"x-appid", "app-1"},
                                   {"x-appversion", "1.2.3"},
                                   {"X-AppType", "web"},
                                   {"x_organization_id", "org-9"},
                                   {"x_department_id", "dept-7"},
                                   {"X-DeviceOS", "android"},
                                   {"X-Platform", "mobile"},
                                   {"x-user-locale", "en-US"}},
                                  {{"AppID", "app-1"},
                                   {"AppVersion", "1.2.3"},
                                   {"AppType", "web"},
                                   {"OrganizationIDKey", "org-9"},
                                   {"DepartmentID", "dept-7"},
                                   {"deviceOS", "android"},
                                   {"platform", "mobile"},
                                   {"userLocale", "en-US"},
                                   {"UserID", ""}}},
                      ContextCase{"names_in_capitals",
                                  {{"X-APPID", "app-2"}, {"X_DEPARTMENT_ID", "dept-2"}},
                                  {{"AppID", "app-2"}, {"DepartmentID", "dept-2"}}},
                      ContextCase{
                          "first_value_wins", {{"x-appid", "first"}, {"x-appid", "second"}}, {{"AppID", "first"}}},
                      ContextCase{"locale_prefers_user_locale",
                                  {{"x-user-locale", "fr-FR"}, {"accept-language", "id-ID"}, {"locale", "en"}},
                                  {{"userLocale", "fr-FR"}}},
                      ContextCase{"locale_falls_back_to_accept_language",
                                  {{"accept-language", "id-ID"}, {"locale", "en"}},
                                  {{"userLocale", "id-ID"}}},
                      ContextCase{"empty_user_locale_falls_back",
                                  {{"x-user-locale", ""}, {"accept-language", "id-ID"}},
                                  {{"userLocale", "id-ID"}}},
                      ContextCase{"locale_falls_back_to_locale", {{"locale", "en"}}, {{"userLocale", "en"}}},
                      ContextCase{"no_locale_header", {}, {{"userLocale", ""}}}),
    [](const auto& test_case) { return test_case.param.name; });

// ---------------------------------------------------------------- line format and level

struct LogCase {
    std::string name;
    std::string format;
    std::string level;
    // False for the levels above info, where the log must stay completely empty.
    bool info_written;
    // The format expected in the output, not the one asked for: the setting JSON in capitals gives
    // text lines.
    bool json;
};
void PrintTo(const LogCase& c, std::ostream* os) { *os << c.name; }

// Supplies the log settings of the current case through the fixture's option hook, so each case
// runs against a process configured for it.
class LogOutputTest : public ServerTest, public ::testing::WithParamInterface<LogCase> {
protected:
    ServerOptions Options() override {
        ServerOptions options;
        options.config["log.log_format"] = YamlQuote(GetParam().format);
        options.config["log.log_level"] = YamlQuote(GetParam().level);
        return options;
    }
};

// Sends one request that leaves a statistics line and one that leaves a health line, so a level
// that admits info must give exactly two lines in that order. Both shapes are then reduced to maps
// of fields, and the same checks run on either.
TEST_P(LogOutputTest, FormatAndLevelShapeTheLines) {
    const auto& c = GetParam();
    const std::string id = "log id " + c.name;  // a blank forces quoting in text lines
    EXPECT_EQ(client().Get("/nope", {{"debug-id", id}}).status, 404);
    EXPECT_EQ(client().Get("/health", {{"debug-id", id}}).status, 200);
    // The process's end is the barrier: every line it wrote is in the file.
    server().Signal(SIGTERM);
    ASSERT_EQ(server().WaitExit(), 0);

    auto lines = server().LogLines();
    if (!c.info_written) {
        EXPECT_TRUE(lines.empty()) << server().Stdout();
        return;
    }
    ASSERT_EQ(lines.size(), 2u) << server().Stdout();
    std::vector<std::map<std::string, std::string>> parsed;
    for (const auto& line : lines) {
        auto as_json = ParseJsonLine(line);
        // Checked in both directions: a text line that happened to parse as JSON would fail too.
        EXPECT_EQ(as_json.has_value(), c.json) << line;
        if (c.json) {
            std::map<std::string, std::string> fields;
            if (as_json) {
                for (const auto& member : *as_json) fields[member.key()] = Field(*as_json, member.key());
            }
            // Added even when the line did not parse, which keeps the two entries in step with the
            // lines that the checks below index.
            parsed.push_back(fields);
        } else {
            EXPECT_TRUE(line.starts_with("time=")) << line;
            EXPECT_NE(line.find(" level=info msg="), std::string::npos) << line;
            parsed.push_back(ParseTextLine(line));
        }
    }
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_TRUE(parsed[0]["msg"].starts_with(kStatPrefix)) << lines[0];
    EXPECT_EQ(parsed[0]["Method"], "HTTPStatLogger");
    EXPECT_EQ(parsed[1]["msg"], "Health Check success");
    EXPECT_EQ(parsed[1]["Method"], "healthCheck");
    for (auto& fields : parsed) {
        EXPECT_EQ(fields["level"], "info");
        EXPECT_EQ(fields["CorrelationID"], id);
        EXPECT_TRUE(std::regex_match(fields["time"], kRfc3339Seconds)) << fields["time"];
    }
}

// The format name is matched exactly, so only json in lower case selects JSON, while the level
// name is accepted in any case. The level warning acts like warn.
INSTANTIATE_TEST_SUITE_P(Frame, LogOutputTest,
                         ::testing::Values(LogCase{"json_info", "json", "info", true, true},
                                           LogCase{"text_info", "text", "info", true, false},
                                           LogCase{"upper_case_JSON_is_text", "JSON", "info", true, false},
                                           LogCase{"level_name_any_case", "json", "INFO", true, true},
                                           LogCase{"debug_includes_info", "json", "debug", true, true},
                                           LogCase{"warn_suppresses_info", "json", "warn", false, true},
                                           LogCase{"warning_suppresses_info", "json", "warning", false, true},
                                           LogCase{"error_suppresses_info", "json", "error", false, true},
                                           LogCase{"text_error_suppresses_info", "text", "error", false, false}),
                         [](const auto& test_case) { return test_case.param.name; });

// ---------------------------------------------------------------- protocol limits

TEST_F(FrameTest, MalformedRequestsGet400AndTheConnectionCloses) {
    // In turn: no request line at all, control bytes, an empty target between two blanks, a header
    // line without a colon, and a Content-Length that is not a number.
    const std::vector<std::string> requests = {
        "GARBAGE\r\n\r\n",
        std::string("\x01\x02\x03\r\n\r\n"),
        "GET  HTTP/1.1\r\n\r\n",
        "GET /health HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n",
        "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
    };
    for (const auto& request : requests) {
        auto reply = client().SendRaw(request);
        EXPECT_TRUE(reply.closed) << request;
        EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 400 ")) << request << "\n" << reply.text;
    }
    // A normal request afterwards shows that the bad ones harmed only their own connections.
    EXPECT_EQ(client().Get("/health").status, 200);
}

// Versions 9.9 and 0.9 are well formed but not supported, so they get 505 and not 400. HTTP/1.0 is
// served, even without a Host header.
TEST_F(FrameTest, OnlyHttp1IsSpoken) {
    for (const std::string request : {"GET /health HTTP/9.9\r\nHost: x\r\n\r\n", "GET /health HTTP/0.9\r\n\r\n"}) {
        auto reply = client().SendRaw(request);
        EXPECT_TRUE(reply.closed) << request;
        EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 505 ")) << request << "\n" << reply.text;
    }
    auto reply = client().SendRaw("GET /health HTTP/1.0\r\n\r\n");
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 200 ")) << reply.text;
}

// The connection has already carried a good answer and stays open, so this covers parsing of a
// later request, where the error must still be answered and the connection closed.
TEST_F(FrameTest, MalformedRequestAfterAGoodOneOnTheSameConnection) {
    HttpConnection conn = client().Connect();
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/health", "", {})));
    auto first = conn.ReadResponse();
    EXPECT_EQ(first.status, 200);
    EXPECT_FALSE(first.connection_closed);
    ASSERT_TRUE(conn.Send("GARBAGE\r\n\r\n"));
    auto reply = conn.ReadUntilClose(kDefaultIoTimeout);
    EXPECT_TRUE(reply.closed);
    EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 400 ")) << reply.text;
}

// Declares 33554433 bytes, one more than 32 MiB, and sends none of them. An answer can therefore
// come only from the header, and 413 instead of 404 shows that the limit is applied even to an
// unrouted path.
TEST_F(FrameTest, DeclaredBodyOver32MiBIsRefusedBeforeItIsSent) {
    HttpConnection conn = client().Connect();
    ASSERT_TRUE(
        conn.Send("POST /nope HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string((32u << 20) + 1) + "\r\n\r\n"));
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 413) << r.Describe();
    // The answer may announce the close itself; if it does not, the connection must still end
    // within the timeout.
    EXPECT_TRUE(r.connection_closed || conn.WaitClosed(kDefaultIoTimeout));
    EXPECT_EQ(client().Get("/health").status, 200);
}

// The other side of the limit: 33554432 bytes are still accepted. The path has no route, so 404 is
// the sign that the request got past the size check.
TEST_F(FrameTest, BodyOfExactly32MiBIsRead) {
    const std::string body(32u << 20, 'a');
    auto r = client().Request("POST", "/nope", body, {{"Content-Type", "text/plain"}});
    EXPECT_EQ(r.status, 404) << r.Describe();
    EXPECT_EQ(r.body, "404 page not found");
}

// Tries two shapes of oversized header: 20000 fields of a little over 100 bytes, about 2.3 MB
// together, and one field with a 2 MiB value. Any 4xx status will do, as long as the connection
// closes and the process goes on serving.
TEST_F(FrameTest, HeaderFloodIsRefusedAndTheProcessStaysUp) {
    std::string many = "GET /health HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; i < 20000; ++i) many += "X-Flood-" + std::to_string(i) + ": " + std::string(100, 'v') + "\r\n";
    many += "\r\n";
    const std::string huge = "GET /health HTTP/1.1\r\nHost: x\r\nX-Huge: " + std::string(2u << 20, 'h') + "\r\n\r\n";
    for (const std::string& request : {many, huge}) {
        auto reply = client().SendRaw(request);
        EXPECT_TRUE(reply.closed);
        EXPECT_TRUE(reply.text.starts_with("HTTP/1.1 4")) << reply.text.substr(0, 200);
    }
    EXPECT_TRUE(server().Running());
    EXPECT_EQ(client().Get("/health").status, 200);
}

// A connection read step by step, interim answers included (HttpConnection skips them). Every socket call
// waits 20 s at most, which only bounds a hang.
class RawConnection {
public:
    // A constructor that throws is not followed by the destructor, so close never sees a negative
    // descriptor.
    explicit RawConnection(unsigned short port) : fd_(ConnectLoopback(port, std::chrono::seconds(20))) {
        if (fd_ < 0) throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
    ~RawConnection() { ::close(fd_); }
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    // send may take only part of the bytes, so the loop drops what was taken and goes on with the
    // rest. MSG_NOSIGNAL turns a connection closed by the server into a false result instead of a
    // SIGPIPE that would end the test process.
    bool Send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // True once the text has arrived; false when the connection ends first.
    bool ReadUntil(std::string_view text) {
        // Searches everything received since the connection began. A text split over two reads is
        // found, and one that has already arrived returns without reading again.
        while (received_.find(text) == std::string::npos) {
            if (!Receive()) return false;
        }
        return true;
    }
    // True when the server closes the connection.
    bool ReadToClose() {
        // Receive returns false on a timeout as well as on a close, so the result comes from
        // closed_, which tells the two apart.
        while (Receive()) {
        }
        return closed_;
    }
    const std::string& received() const { return received_; }

private:
    // Does one recv and appends what came. False means that nothing was added, and closed_ then
    // holds the reason.
    bool Receive() {
        char buf[16384];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            received_.append(buf, static_cast<std::size_t>(n));
            return true;
        }
        // Zero bytes is an orderly close, and an error such as a reset also ends the connection.
        // EAGAIN or EWOULDBLOCK only means that the socket's time limit ran out, so the connection
        // does not count as closed.
        closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        return false;
    }

    int fd_;
    std::string received_;
    // Set by a Receive that got no bytes; it means nothing before that.
    bool closed_ = false;
};

// Status of the final answer in raw text that may begin with interim answers.
int FinalStatus(std::string_view text) {
    // Skips each complete 1xx answer up to and including its blank line. A 100 Continue followed
    // by HTTP/1.1 401 gives 401. The result is 0 when an interim answer is cut off or no final
    // answer follows.
    while (text.starts_with("HTTP/1.1 1")) {
        const auto end = text.find("\r\n\r\n");
        if (end == std::string_view::npos) return 0;
        text.remove_prefix(end + 4);
    }
    // The status code begins at offset 9, the length of the text HTTP/1.1 and its blank.
    return text.starts_with("HTTP/1.1 ") ? std::atoi(std::string(text.substr(9, 3)).c_str()) : 0;
}

// The go-ahead must come only when the route will really read the body. A request that is going to
// be refused gets its final status at once, and a client that has already sent the body, or speaks
// HTTP/1.0, gets no interim answer.
TEST_F(FrameTest, ContinueIsSentOnlyForARequestTheRouteTakes) {
    const CreatedUser user = CreateUser(db());
    const std::string bearer = "Authorization: Bearer " + MintToken(server().jwt_secret(), user) + "\r\n";
    const std::string login = R"({"email":"nobody@example.test","password":"x"})";
    // The extra argument is either empty or a complete header line with its line end; the format
    // then adds the blank line that closes the header. Connection: close is included so that
    // reading to the close returns after the answer.
    const auto head = [](std::string_view request_line, std::size_t length, std::string_view extra) {
        return fmt::format(
            "{}\r\nHost: a\r\nExpect: 100-continue\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
            "Connection: close\r\n{}\r\n",
            request_line, length, extra);
    };
    struct Case {
        std::string name;
        std::string first;  // sent at once
        std::string rest;   // sent after the go-ahead, when one is expected
        bool go_ahead;
        int status;  // of the final answer; 0: any the route gives
    };
    // The 413 case declares 2 MiB and sends nothing. The pipelined case asks for a go-ahead but
    // brings its body along, and only the second request closes the connection, so the received
    // text covers the answers to both.
    const std::vector<Case> cases = {
        {"route without guard", head("POST /api/v1/auth/login HTTP/1.1", login.size(), ""), login, true, 0},
        {"guarded route with a token", head("PUT /api/v1/users/profile HTTP/1.1", 2, bearer), "{}", true, 0},
        {"guarded route without a token", head("PUT /api/v1/users/profile HTTP/1.1", 2, ""), "", false, 401},
        {"unrouted path", head("POST /nope HTTP/1.1", 2, ""), "", false, 404},
        {"body over the route's limit", head("POST /api/v1/auth/login HTTP/1.1", 2u << 20, ""), "", false, 413},
        {"HTTP/1.0", head("POST /api/v1/auth/login HTTP/1.0", login.size(), "") + login, "", false, 0},
        {"body sent with its header", head("POST /api/v1/auth/login HTTP/1.1", login.size(), "") + login, "", false, 0},
        {"pipelined after a request that asked",
         fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Type: "
                     "application/json\r\nContent-Length: {}\r\n\r\n{}",
                     login.size(), login) +
             BuildRequest("GET", "/health", "", {{"Connection", "close"}}),
         "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection conn(server().port());
        ASSERT_TRUE(conn.Send(c.first));
        // The body is held back until the go-ahead has arrived, so a server that never sends one
        // fails here instead of being helped along by an early body.
        if (c.go_ahead) {
            ASSERT_TRUE(conn.ReadUntil("\r\n\r\n")) << conn.received();
            EXPECT_TRUE(conn.received().starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << conn.received();
            ASSERT_TRUE(conn.Send(c.rest));
        }
        EXPECT_TRUE(conn.ReadToClose());
        const std::string& text = conn.received();
        if (!c.go_ahead) {
            EXPECT_EQ(text.find("100 Continue"), std::string::npos) << text;
        }
        const int status = FinalStatus(text);
        if (c.status != 0) {
            EXPECT_EQ(status, c.status) << text;
        } else {
            // Where the route decides the answer, any final status is enough; 0 or a bare interim
            // answer fails.
            EXPECT_GE(status, 200) << text;
        }
    }
}

// A body of announced length is sized once, and all of them together within the server's budget: bodies
// announced and not sent take no memory beyond it, and past it the next one is refused before it is read.
TEST_F(FrameTest, AnnouncedBodyLengthsStayWithinTheBudget) {
    const CreatedUser user = CreateUser(db());
    // 20 MiB each, so the 40 requests announce 800 MiB, far above the budget.
    constexpr std::size_t kBody = 20u << 20;
    const std::string head = fmt::format(
        "POST /api/v1/files/documents HTTP/1.1\r\nHost: a\r\nAuthorization: Bearer {}\r\nExpect: 100-continue\r\n"
        "Content-Type: multipart/form-data; boundary=x\r\nContent-Length: {}\r\n\r\n",
        MintToken(server().jwt_secret(), user), kBody);
    // Reads the resident memory of the server process from /proc, in KiB. The offset 6 skips the
    // label VmRSS: and atol skips the blanks after it. The result is 0 if the line is not found.
    const auto rss_kib = [&] {
        std::ifstream in("/proc/" + std::to_string(server().pid()) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
        }
        return 0L;
    };
    // Connections go to the socket threads in turn: each thread makes its allocator arena first.
    for (int i = 0; i < 64; ++i) {
        // Each connection is served and closed before the next begins, so this spreads over the
        // threads without adding load, and the memory it costs is already in the baseline taken
        // afterwards.
        RawConnection warm(server().port());
        ASSERT_TRUE(warm.Send(BuildRequest("GET", "/health", "", {{"Connection", "close"}})));
        ASSERT_TRUE(warm.ReadToClose());
    }
    const long before = rss_kib();
    // Keeps the connections open to the end of the test, so the admitted bodies stay outstanding
    // while later ones are tried.
    std::vector<std::unique_ptr<RawConnection>> conns;
    int admitted = 0, refused = 0;
    for (int i = 0; i < 40; ++i) {
        conns.push_back(std::make_unique<RawConnection>(server().port()));
        ASSERT_TRUE(conns.back()->Send(head));
        // The go-ahead comes once the header has been read and the body charged; past the budget, 503.
        ASSERT_TRUE(conns.back()->ReadUntil("\r\n\r\n")) << conns.back()->received();
        const std::string& answer = conns.back()->received();
        if (answer.starts_with("HTTP/1.1 100 Continue")) {
            ++admitted;
        } else {
            EXPECT_TRUE(answer.starts_with("HTTP/1.1 503 ")) << answer;
            ++refused;
        }
    }
    // 256 MiB divided by 20 MiB is 12 in whole numbers, so 12 requests are admitted and the other
    // 28 refused.
    EXPECT_EQ(static_cast<std::size_t>(admitted), (256u << 20) / kBody) << "the default budget of 256 MiB";
    EXPECT_EQ(refused, 40 - admitted);
    // The limit is 65536 KiB, or 64 MiB. The 12 admitted bodies announce 240 MiB, so a server that
    // filled its buffers on announcement would go well past it.
    EXPECT_LT(rss_kib() - before, 64L << 10) << "KiB of memory for 40 announced 20 MiB bodies";
}

// A cap of four is small enough to reach with a handful of connections.
class ConnectionCapTest : public ServerTest {
protected:
    ServerOptions Options() override {
        ServerOptions o;
        o.config["server.max-connections"] = "4";
        return o;
    }
};

// Fills the cap with four connections that have each been answered and are now idle, then expects
// a fifth to be served. The server can do that only by giving up one of the idle ones, not by
// refusing the newcomer.
TEST_F(ConnectionCapTest, AtTheCapTheLongestIdleConnectionMakesRoom) {
    std::vector<HttpConnection> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(client().Connect());
        ASSERT_TRUE(idle.back().Send(BuildRequest("GET", "/health", "", {})));
        ASSERT_EQ(idle.back().ReadResponse().status, 200);
    }
    HttpClient fresh(server().port());
    EXPECT_EQ(fresh.Get("/health", {{"Connection", "close"}}).status, 200);
    // Which one goes depends on when the server saw each answer drain, so any of them will do.
    bool closed = false;
    const auto deadline = std::chrono::steady_clock::now() + kDefaultIoTimeout;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        for (auto& c : idle) {
            // A short wait on each connection in turn, repeated until the deadline, because the
            // close may reach this side after the fifth client has its answer.
            if (c.WaitClosed(std::chrono::milliseconds(20))) {
                closed = true;
                break;
            }
        }
    }
    EXPECT_TRUE(closed) << "no idle connection was closed to make room";
}

// ---------------------------------------------------------------- shutdown

class ShutdownTest : public ServerTest, public ::testing::WithParamInterface<int> {};

// An open connection with no request on it must not hold up the exit. The test runs once for each
// of the two signals, and the process has to leave with status 0 and write its three messages in
// order.
TEST_P(ShutdownTest, SignalWithAnIdleKeepAliveConnectionExitsGracefully) {
    HttpConnection idle = client().Connect();
    ASSERT_TRUE(idle.Send(BuildRequest("GET", "/health", "", {})));
    auto r = idle.ReadResponse();
    ASSERT_EQ(r.status, 200);
    // The connection must really be open when the signal arrives; one that was already closed
    // would prove nothing about the drain.
    ASSERT_FALSE(r.connection_closed);

    server().Signal(GetParam());
    ASSERT_EQ(server().WaitExit(), 0) << server().Stderr();

    const std::string err = server().Stderr();
    const auto starting = err.find("Server starting on port " + std::to_string(server().port()));
    const auto shutting = err.find("Shutting down server...");
    const auto exited = err.find("Server exited gracefully");
    ASSERT_NE(starting, std::string::npos) << err;
    ASSERT_NE(shutting, std::string::npos) << err;
    ASSERT_NE(exited, std::string::npos) << err;
    EXPECT_LT(starting, shutting);
    EXPECT_LT(shutting, exited);
    // Process log lines begin with the local date and time.
    const std::regex stamped(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .+)");
    for (const auto pos : {starting, shutting, exited}) {
        // Cuts out the whole line around the message. When no line end precedes it, the message is
        // in the first line and the cut starts at 0; when none follows, the length is so large
        // that substr stops at the end of the text.
        const auto begin = err.rfind('\n', pos);
        const auto line_start = begin == std::string::npos ? 0 : begin + 1;
        const std::string line = err.substr(line_start, err.find('\n', pos) - line_start);
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
    }
}

// A request held in flight by a table lock: the drain waits for it, refuses new connections meanwhile, and
// ignores a second signal.
TEST_F(FrameTest, SignalWhileARequestRunsLetsItFinish) {
    // The route is first shown to answer 200 without the lock, so that a later delay can be put
    // down to the lock.
    auto user = CreateUser(db());
    HttpClient authed = ClientFor(user);
    ASSERT_EQ(authed.Get("/api/v1/master/labels").status, 200);

    // ACCESS EXCLUSIVE conflicts even with a plain SELECT, so the request below blocks inside the
    // database until the lock is released.
    TableLock locker(db(), "labels", "ACCESS EXCLUSIVE");
    ASSERT_TRUE(locker.held()) << locker.error();

    HttpConnection conn = authed.Connect();
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/api/v1/master/labels", "",
                                       {{"Authorization", "Bearer " + MintToken(server().jwt_secret(), user)}})));
    // True when some session of this test's database is waiting for a lock. The session holding
    // the lock is not waiting, so it is not counted.
    const auto waiting = [&] {
        return db().Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                   "AND wait_event_type = 'Lock'") > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The signal may be sent only once the request is known to be running; sent earlier, it could
    // find the server idle and the test would show nothing.
    ASSERT_TRUE(waiting()) << "the request never reached the locked table";

    server().Signal(SIGTERM);
    ASSERT_TRUE(server().WaitForStderr("Shutting down server...")) << server().Stderr();
    bool refused = false;
    // The message can appear slightly before the listening socket is closed, so connecting is
    // repeated until it fails or ten seconds have passed. Each successful probe is dropped at
    // once.
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !refused && std::chrono::steady_clock::now() < until;) {
        try {
            HttpConnection probe(server().port(), 1s);
        } catch (const std::runtime_error&) {
            refused = true;
        }
        if (!refused) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "new connections are still accepted while draining";
    // The lock is still held and the first request cannot have finished, so a process that has
    // gone or reported its exit by now did not wait for it.
    server().Signal(SIGTERM);
    EXPECT_TRUE(server().Running());
    EXPECT_EQ(server().Stderr().find("Server exited gracefully"), std::string::npos);

    // Must come before the read below, because the answer cannot arrive while the table is locked.
    locker.Release();
    auto r = conn.ReadResponse();
    EXPECT_EQ(r.status, 200) << r.Describe();
    ASSERT_EQ(server().WaitExit(), 0) << server().Stderr();
    const std::string err = server().Stderr();
    EXPECT_LT(err.find("Shutting down server..."), err.find("Server exited gracefully")) << err;
    // find returns the largest possible value for a missing text, so the order check above would
    // also hold without the exit message; this line makes sure that it is there.
    EXPECT_NE(err.find("Server exited gracefully"), std::string::npos) << err;
}

// A request counts from its first byte: one whose body is still arriving when the signal comes is read to
// its end and answered before the process exits.
TEST_F(FrameTest, SignalWhileABodyArrivesReadsAndAnswersIt) {
    const std::string login = R"({"email":"nobody@example.test","password":"x"})";
    RawConnection conn(server().port());
    ASSERT_TRUE(
        conn.Send(fmt::format("POST /api/v1/auth/login HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
                              "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n",
                              login.size())));
    // The go-ahead shows that the server has read the header and is waiting for the body, so the
    // signal arrives in the middle of the request.
    ASSERT_TRUE(conn.ReadUntil("100 Continue\r\n\r\n")) << conn.received();
    server().Signal(SIGTERM);
    ASSERT_TRUE(server().WaitForStderr("Shutting down server...")) << server().Stderr();
    ASSERT_TRUE(conn.Send(login));
    EXPECT_TRUE(conn.ReadToClose());
    const int status = FinalStatus(conn.received());
    // The account does not exist, so a 4xx status shows that the body was read and judged by the
    // route. A 5xx would mean that the request was turned away because of the shutdown.
    EXPECT_GE(status, 400) << conn.received();
    EXPECT_LT(status, 500) << conn.received();
    EXPECT_EQ(server().WaitExit(), 0) << server().Stderr();
}

// The generator gives the signals readable names in the test list instead of their numbers.
INSTANTIATE_TEST_SUITE_P(Frame, ShutdownTest, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& test_case) { return test_case.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

// ---------------------------------------------------------------- start-up

class StartupTest : public ::testing::Test {
protected:
    // Prepares only the database; each test starts its own process, because the start itself is
    // what is being checked.
    void SetUp() override {
        KELVORA_REQUIRE_TEST_ENV();
        db_ = std::make_unique<TestDatabase>();
    }
    TestDatabase& db() { return *db_; }

    // Starts a server that is expected to fail; returns its exit status.
    std::optional<int> FailingStart(ServerOptions options, std::string& stderr_text) {
        // Without this the constructor would wait for a readiness that is not expected to come.
        options.wait_ready = false;
        ServerProcess server(db(), std::move(options));
        auto status = server.WaitExit(20s);
        // Read after the wait, so that it holds what the process wrote on its way out. The status
        // is an empty optional if the process did not end in time, which compares unequal to 1 in
        // the callers.
        stderr_text = server.Stderr();
        return status;
    }

private:
    std::unique_ptr<TestDatabase> db_;
};

// An unknown level is an error and does not fall back to a default, and the message has to repeat
// the value so that an operator can find it.
TEST_F(StartupTest, BadLogLevelEndsWithStatus1NamingTheValue) {
    for (const std::string level : {"verbose", "LOUD"}) {
        ServerOptions options;
        options.config["log.log_level"] = YamlQuote(level);
        std::string err;
        EXPECT_EQ(FailingStart(options, err), 1) << level << "\n" << err;
        EXPECT_NE(err.find(level), std::string::npos) << err;
    }
}

// Separates two stages: a file that is missing or is not YAML fails while being read, and a
// well-formed file with a word where a number belongs fails while being converted. Each stage has
// its own message.
TEST_F(StartupTest, UnreadableConfigurationStopsTheStart) {
    struct Case {
        std::string name;
        std::optional<std::string> raw_yaml;  // nullopt: no file at all
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing_file", std::nullopt, "failed to read config file:"},
        {"not_yaml", "server: [unclosed\n", "failed to read config file:"},
        {"text_for_a_number", "postgresql:\n  max-open-connections-in-second: many\n", "failed to unmarshal config:"},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        if (c.raw_yaml) {
            options.raw_yaml = c.raw_yaml;
        } else {
            // An empty name stands for writing no configuration file at all.
            options.config_name.clear();
        }
        std::string err;
        auto status = FailingStart(options, err);
        // An ASSERT, because the next line reads the value and must not do so when the process is
        // still running.
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_NE(*status, 0) << c.name;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << "\n" << err;
    }
}

// Only the exact names production and local select their own file. An unset, empty, unknown or
// differently written mode, such as Production, falls back to development.
TEST_F(StartupTest, RunModeChoosesTheFile) {
    struct Case {
        std::optional<std::string> env_mode;
        std::string file;
        bool starts;
    };
    // The last three cases supply a file under a name other than the one the mode selects. The
    // start must then fail, so a missing file is not replaced by another that happens to be there.
    const std::vector<Case> cases = {
        {std::nullopt, "development", true}, {"", "development", true},
        {"Production", "development", true}, {"staging", "development", true},
        {"production", "production", true},  {"local", "local", true},
        {"local", "development", false},     {"production", "development", false},
        {"development", "local", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("ENV_MODE=" + c.env_mode.value_or("<unset>") + " file=" + c.file);
        ServerOptions options;
        options.env_mode = c.env_mode;
        options.config_name = c.file;
        // The same setting serves both outcomes: cases that should start wait for readiness below,
        // and the others wait for the exit.
        options.wait_ready = false;
        ServerProcess server(db(), options);
        if (c.starts) {
            ASSERT_NO_THROW(server.WaitReady());
            EXPECT_EQ(server.Client().Get("/health").status, 200);
        } else {
            auto status = server.WaitExit(20s);
            ASSERT_TRUE(status.has_value());
            EXPECT_NE(*status, 0);
            EXPECT_NE(server.Stderr().find("failed to read config file:"), std::string::npos) << server.Stderr();
        }
    }
}

// A socket listening on all interfaces, as the server would.
class Listener {
public:
    // Holds a port the kernel chose, so the test needs no fixed number that could be taken.
    // SOCK_CLOEXEC keeps the server process from inheriting the socket.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }
    unsigned short port() const { return port_; }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

// The listener lives until the end of the test, so the port stays taken while the server tries to
// bind it.
TEST_F(StartupTest, PortInUseEndsWithStatus1) {
    Listener taken;
    ServerOptions options;
    options.config["server.port"] = YamlQuote(std::to_string(taken.port()));
    std::string err;
    EXPECT_EQ(FailingStart(options, err), 1) << err;
    EXPECT_NE(err.find("Failed to start server: "), std::string::npos) << err;
}

TEST_F(StartupTest, DatabaseFailureEndsWithStatus1BeforeServing) {
    struct Case {
        std::string name;
        std::string key;
        std::string value;
        std::string message;  // part of the database client's error text
    };
    // Kept alive through the whole loop, so that its port number stays set aside while the server
    // tries to connect.
    const RefusingPort closed;
    const std::vector<Case> cases = {
        {"unreachable", "postgresql.port", YamlQuote(std::to_string(closed.port())), "refused"},
        {"bad_password", "postgresql.password", YamlQuote("wrong-password"), "password authentication failed"},
        {"unknown_database", "postgresql.db", YamlQuote("kt_no_such_database"), "kt_no_such_database"},
    };
    for (const auto& c : cases) {
        ServerOptions options;
        // Overrides a single database setting per case, so the error text can be traced to that
        // setting alone.
        options.config[c.key] = c.value;
        std::string err;
        EXPECT_EQ(FailingStart(options, err), 1) << c.name << "\n" << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.name << "\n" << err;
        // The start message must be absent: a process that announced its port before it had a
        // working database would fail here.
        EXPECT_EQ(err.find("Server starting"), std::string::npos) << c.name << "\n" << err;
    }
}

// A value of the other scalar type is accepted when nothing is lost: a number where text is
// expected, and quoted digits where a number is expected. Quoted text that is no number is refused
// at start, as the unmarshal case above shows. An unknown key does not stop the start.
TEST_F(StartupTest, ScalarsConvertWhereExact) {
    ServerOptions options;
    options.config["server.port"] = "0";                                           // a YAML number for a text field
    options.config["postgresql.max-open-connections-in-second"] = YamlQuote("0");  // quoted digits, no limit
    options.config["postgresql.connection-max-life-time-in-second"] = YamlQuote("300");
    options.config["jwt.token.expires-ttl"] = YamlQuote("1");
    options.config["server.unknown-key"] = "ignored";
    ServerProcess server(db(), options);
    // Port 0 asks the kernel for a free one, so a number other than 0 shows that the setting was
    // read and the real port found.
    EXPECT_NE(server.port(), 0);
    EXPECT_EQ(server.Client().Get("/health").status, 200);
}

TEST_F(StartupTest, KeyNamesMatchWithoutRegardToCase) {
    // Text lines are the default; JSON lines prove the upper-case log keys were read.
    std::string yaml = ConfigYaml(db(), 0, {{"log.log_format", "json"}});
    std::string upper;
    // Goes through the text line by line, keeping each line end, and raises only the part before
    // the first colon, so log_format: json becomes LOG_FORMAT: json. The values must stay as they
    // are, because the format name is case-sensitive. Comment lines and lines without a colon are
    // copied unchanged.
    for (std::size_t i = 0; i < yaml.size();) {
        const auto nl = yaml.find('\n', i);
        std::string line = yaml.substr(i, nl == std::string::npos ? std::string::npos : nl - i + 1);
        const auto colon = line.find(':');
        if (!line.starts_with("#") && colon != std::string::npos) {
            std::transform(line.begin(), line.begin() + static_cast<long>(colon), line.begin(),
                           [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        }
        upper += line;
        i = nl == std::string::npos ? yaml.size() : nl + 1;
    }
    // Guards the test itself: if the generated configuration no longer held this key, the check at
    // the end would say nothing about upper-case names.
    ASSERT_NE(upper.find("LOG_FORMAT: json"), std::string::npos) << upper;
    ServerOptions options;
    options.raw_yaml = upper;
    ServerProcess server(db(), options);
    ASSERT_NE(server.port(), 0);
    server.Client().Get("/nope", {{"debug-id", "upper-keys"}});
    EXPECT_TRUE(server.WaitForStatLine("upper-keys").has_value()) << server.Stdout();
}

// ---------------------------------------------------------------- counters

// The server in this process, for what only its owner sees: the counters the operators' view reads.
TEST(HttpServerCounters, CountConnectionsRequestsRefusalsAndTheDrain) {
    // Handlers are registered before the server is built, and Execution::kInline is given for
    // each, so the counts below depend on nothing but the requests this test sends.
    Dispatcher dispatcher({});
    const auto ok = [](HttpContext& c) {
        c.WriteStatus(200);
        c.Write("ok");
    };
    dispatcher.Add("GET", "/ok", {}, ok, Execution::kInline);
    dispatcher.Add("POST", "/ok", {}, ok, Execution::kInline);
    dispatcher.Add(
        "GET", "/echo", {},
        [](HttpContext& c) {
            // Adds a line end and a second header to the value on purpose, which would become a
            // separate header if it were written out as it stands.
            c.SetHeader("X-Echo", std::string(c.HeaderOr("X-In")) + "\r\nX-Injected: 1");
            c.WriteStatus(200);
        },
        Execution::kInline);
    dispatcher.SetNotFound([](HttpContext& c) { c.WriteStatus(404); });
    HttpServerOptions options;
    options.address = "127.0.0.1";
    options.port = "0";
    options.socket_threads = 2;
    options.worker_threads = 2;
    HttpServer server(dispatcher, options);
    ASSERT_TRUE(server.Listen());
    // Port 0 was asked for, so the real number is known only after Listen and has to be read here
    // before any client can connect.
    const unsigned short port = server.BoundPort();
    ASSERT_NE(port, 0);
    // Serve needs a thread of its own because it keeps running until Shutdown, while the requests
    // come from this thread.
    std::thread serving([&server] { server.Serve(); });

    {
        // Both requests go over one connection, which is why they add two to the requests but only
        // one to the accepted connections. The block ends the client before the counters are read.
        HttpClient client(port);
        EXPECT_EQ(client.Get("/ok").status, 200);
        EXPECT_EQ(client.Request("POST", "/ok", "{}").status, 200);
    }
    // A header value with a line end is never written: the answer is refused instead.
    const auto echoed = HttpClient(port).SendRaw("GET /echo HTTP/1.1\r\nHost: a\r\nX-In: a\r\n\r\n").text;
    EXPECT_TRUE(echoed.starts_with("HTTP/1.1 500 ")) << echoed;
    EXPECT_EQ(echoed.find("X-Injected"), std::string::npos) << echoed;
    EXPECT_TRUE(HttpClient(port).SendRaw("GARBAGE\r\n\r\n").text.starts_with("HTTP/1.1 400 ")) << "parse error";
    EXPECT_TRUE(HttpClient(port)
                    .SendRaw("POST /ok HTTP/1.1\r\nHost: a\r\nContent-Length: 2000000\r\n\r\n")
                    .text.starts_with("HTTP/1.1 413 "))
        << "over the route's limit";

    const HttpStats& stats = server.Stats();
    // One connection for the client above and one for each of the three raw requests.
    EXPECT_EQ(stats.connections_accepted.load(), 4u);
    // Two requests to /ok and the one to /echo, which counts although its answer became a 500. The
    // unparsable request and the one over the limit are not included; each has a counter of its
    // own.
    EXPECT_EQ(stats.requests.load(), 3u);
    EXPECT_EQ(stats.parse_errors.load(), 1u);
    EXPECT_EQ(stats.requests_refused.load(), 1u);
    EXPECT_FALSE(stats.draining.load());
    // True means that the drain finished within the ten seconds. The thread is joined after it,
    // since Serve would not return before, and the last two checks then read counters that no
    // longer change.
    EXPECT_TRUE(server.Shutdown(10s));
    serving.join();
    EXPECT_TRUE(stats.draining.load());
    EXPECT_EQ(stats.in_flight.load(), 0);
}

}  // namespace
}  // namespace kelvora::itest
