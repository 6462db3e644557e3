// The metrics listener: Prometheus text on its own port, series by route pattern and status class, and
// nothing of it on the API port.

#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// "name{a="x",b="y"}" -> value, label sets written in name order so lookups do not depend on the writer's.
using Samples = std::map<std::string, double>;

// Taking the labels as a std::map is what sorts them: route="/x" and method="GET" on m give
// m{method="GET",route="/x"} in whichever order they were passed. With no labels the key is the
// bare name, without braces. Values go in as they are, so any escapes in the scraped text stay in
// the key.
std::string Key(const std::string& name, std::map<std::string, std::string> labels) {
    std::string key = name;
    if (labels.empty()) return key;
    key += "{";
    bool first = true;
    for (const auto& [k, v] : labels) {
        key += (first ? "" : ",") + k + "=\"" + v + "\"";
        first = false;
    }
    return key + "}";
}

Samples ParseExposition(const std::string& text) {
    // The groups are the name, the optional text between the braces, and the value. The greedy
    // middle runs to the last closing brace that still leaves one space and a value, so braces
    // inside a label value do no harm.
    static const std::regex kSample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$)");
    // The lbl delimiter is needed because the pattern itself contains a parenthesis followed by a
    // quote, which would end a plain raw string early.
    static const std::regex kLabel(R"lbl(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)")lbl");
    Samples out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (line.empty() || line[0] == '#' || !std::regex_match(line, m, kSample)) continue;
        std::map<std::string, std::string> labels;
        // A named copy, since the regex iterator keeps pointing into the string it walks. It is
        // empty for a sample without labels, and then the loop does not run.
        const std::string label_text = m[2];
        for (std::sregex_iterator it(label_text.begin(), label_text.end(), kLabel), end; it != end; ++it) {
            labels[(*it)[1]] = (*it)[2];
        }
        // stod also reads +Inf and NaN, but throws on text that is no number. If a series is
        // repeated, the last value wins.
        out[Key(m[1], labels)] = std::stod(m[3]);
    }
    return out;
}

// A missing series reads as 0, so a counter that first appears in the second scrape still gives a
// full difference. Where presence itself matters, use contains instead.
double At(const Samples& s, const std::string& key) {
    auto it = s.find(key);
    return it == s.end() ? 0 : it->second;
}

class SystemMetricsTest : public ServerTest {
protected:
    ServerOptions Options() override {
        ServerOptions o;
        // Port 0 lets the system pick a free port, which is why SetUp has to read the real one
        // back.
        o.config["metrics.port"] = YamlQuote("0");
        return o;
    }

    void SetUp() override {
        ServerTest::SetUp();
        // The port the listener bound, from its start-up line.
        ASSERT_TRUE(server().WaitForStderr("Metrics listening on ", 10s)) << server().Stderr();
        std::smatch m;
        // Kept in a variable because the match results point into this string and are read after
        // the search.
        const std::string err = server().Stderr();
        ASSERT_TRUE(std::regex_search(err, m, std::regex(R"(Metrics listening on 127\.0\.0\.1:(\d+))"))) << err;
        metrics_port_ = static_cast<unsigned short>(std::stoi(m[1]));
        ASSERT_NE(metrics_port_, 0);
        ASSERT_NE(metrics_port_, server().port());
    }

    // Uses EXPECT rather than ASSERT, as gtest's fatal assertions need a void function. After a
    // failed check the body is still parsed and returned.
    Samples Scrape() {
        HttpResponse r = HttpClient(metrics_port_).Get("/metrics");
        EXPECT_EQ(r.status, 200) << r.Describe();
        EXPECT_NE(r.Header("Content-Type").value_or("").find("text/plain"), std::string::npos) << r.Describe();
        return ParseExposition(r.body);
    }

    unsigned short metrics_port_ = 0;
};

TEST_F(SystemMetricsTest, RequestsCountUnderTheirRoutePatternAndStatusClass) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk"});
    const Samples before = Scrape();

    for (int i = 0; i < 3; ++i) ASSERT_EQ(client().Get("/health").status, 200);
    // Kept for the check further down that no series key contains this path.
    const std::string raw = "/api/v1/letters/incoming/" + NewId();
    for (int i = 0; i < 2; ++i) ASSERT_EQ(client().Get(raw).status, 401);  // no token
    ASSERT_EQ(client().Get("/no/such/" + NewId()).status, 404);
    ASSERT_EQ(client()
                  .Post("/api/v1/auth/login", json::object{{"email", clerk.email}, {"password", "wrong-password"}})
                  .status,
              401);
    ASSERT_EQ(
        client().Post("/api/v1/auth/login", json::object{{"email", clerk.email}, {"password", clerk.password}}).status,
        200);

    const Samples after = Scrape();
    // Comparing two scrapes makes the expectations independent of whatever was counted before the
    // first one.
    const auto delta = [&](const std::string& name, std::map<std::string, std::string> labels) {
        const std::string key = Key(name, std::move(labels));
        return At(after, key) - At(before, key);
    };
    const std::string requests = "kelvora_http_requests_total";
    struct Case {
        std::string route, method, status_class;
        double added;
    };
    // The rows expecting 0 catch a request filed under the wrong status class; they also pass when
    // that series does not exist.
    for (const Case& c : std::vector<Case>{
             {"/health", "GET", "2xx", 3},
             {"/health", "GET", "4xx", 0},
             {"/api/v1/letters/incoming/:id", "GET", "4xx", 2},
             {"/api/v1/letters/incoming/:id", "GET", "2xx", 0},
             {"unmatched", "GET", "4xx", 1},
             {"/api/v1/auth/login", "POST", "4xx", 1},
             {"/api/v1/auth/login", "POST", "2xx", 1},
         }) {
        EXPECT_EQ(delta(requests, {{"route", c.route}, {"method", c.method}, {"status_class", c.status_class}}),
                  c.added)
            << c.method << " " << c.route << " " << c.status_class;
    }

    // The histogram of the route: three more observations, in cumulative buckets that end at the count.
    const std::string hist = "kelvora_http_request_duration_seconds";
    const std::map<std::string, std::string> health = {{"route", "/health"}, {"method", "GET"}};
    EXPECT_EQ(delta(hist + "_count", health), 3);
    EXPECT_GT(delta(hist + "_sum", health), 0);
    int buckets = 0;
    for (const auto& [key, value] : after) {
        // The closing quote after /health keeps longer routes out. Searching for fragments works
        // wherever the sorted labels place le.
        if (!key.starts_with(hist + "_bucket{") || key.find("route=\"/health\"") == std::string::npos) continue;
        ++buckets;
        EXPECT_LE(At(before, key), value) << key;
        // Three answers of /health, each far below the highest finite bound.
        if (key.find("le=\"30\"") != std::string::npos) {
            EXPECT_EQ(value - At(before, key), 3) << key;
        }
        if (key.find("le=\"+Inf\"") != std::string::npos) {
            EXPECT_EQ(value - At(before, key), 3) << key;
            EXPECT_EQ(value, At(after, Key(hist + "_count", health)));
        }
    }
    // Keeps the loop from passing without having checked anything: the 30 and +Inf buckets alone
    // would make 2, so at least one more bound must exist.
    EXPECT_GT(buckets, 2);

    // Raw paths never become labels.
    for (const auto& [key, value] : after) EXPECT_EQ(key.find(raw), std::string::npos) << key;

    EXPECT_EQ(delta("kelvora_sign_in_attempts_total", {{"outcome", "failure"}}), 1);
    EXPECT_EQ(delta("kelvora_sign_in_attempts_total", {{"outcome", "success"}}), 1);
    // Nothing here expects a throttled attempt, so only the presence of the series is checked; At
    // would give 0 either way.
    EXPECT_TRUE(after.contains(Key("kelvora_sign_in_attempts_total", {{"outcome", "throttled"}})));

    // The HTTP layer's and the pool's readings, and what was built.
    for (const char* name :
         {"kelvora_http_requests_in_flight", "kelvora_http_connections_open", "kelvora_http_parse_errors_total",
          "kelvora_http_requests_refused_total", "kelvora_http_timeouts_total", "kelvora_http_streams_open",
          "kelvora_db_connections_idle", "kelvora_db_connections_in_use", "kelvora_db_pool_waits_total",
          "kelvora_db_pool_acquire_timeouts_total"}) {
        EXPECT_TRUE(after.contains(name)) << name;
    }
    EXPECT_GE(At(after, "kelvora_db_connections_open"), 1);
    bool build_info = false;
    // The label values are not fixed here, so any series of that name with the value 1 will do.
    for (const auto& [key, value] : after) build_info |= key.starts_with("kelvora_build_info{") && value == 1;
    EXPECT_TRUE(build_info);
}

TEST_F(SystemMetricsTest, TheListenersServeNothingOfEachOther) {
    // On the API port /metrics is an unknown path like any other.
    HttpResponse api = client().Get("/metrics");
    EXPECT_EQ(api.status, 404) << api.Describe();
    EXPECT_EQ(api.body.find("kelvora_"), std::string::npos) << api.Describe();
    // The metrics port serves no API route.
    EXPECT_EQ(HttpClient(metrics_port_).Get("/health").status, 404);

    // Scrapes leave no statistics line; the API port's 404 does.
    Scrape();
    Scrape();
    ASSERT_TRUE(server().SyncLogs());
    int metrics_lines = 0;
    for (const auto& line : server().StatLines()) {
        const auto* msg = line.if_contains("msg");
        // The null and type checks must come first, as as_string throws on any other kind of
        // value. The space after /metrics keeps longer paths from matching.
        if (msg != nullptr && msg->is_string() &&
            msg->as_string().find("RequestPath:/metrics ") != json::string::npos) {
            ++metrics_lines;
        }
    }
    // One API request and two scrapes asked for /metrics, so logging the scrapes as well would
    // make this 3.
    EXPECT_EQ(metrics_lines, 1);
}

}  // namespace
}  // namespace kelvora::itest
