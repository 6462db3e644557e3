/*
 * Runs the readiness handler against a fake database probe for each combination of draining and
 * database failure. Each row fixes the status, the exact body and the number of pings, which shows
 * whether the database was consulted at all.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/handler/health.hpp"

using namespace kelvora;

namespace {

class FakeProbe final : public DatabaseProbe {
public:
    bool fails = false;
    int calls = 0;
    std::chrono::milliseconds limit{0};
    // Records the call and its time limit before failing on request. The error text names a
    // server, yet the expected body says only "database unavailable", so the cause must not reach
    // the client.
    Status Ping(const Context&, std::chrono::milliseconds l) override {
        ++calls;
        limit = l;
        if (fails) return Fail(Error::Unavailable("could not connect to server at 10.0.0.5:5432"));
        return {};
    }
};

}  // namespace

TEST(ReadyHandler, ReadyOnlyWhenTheDatabaseAnswersAndTheServerIsNotDraining) {
    struct Case {
        std::string name;
        bool draining, database_fails;
        int status;
        std::string body;
        int pings;
    };
    for (const Case& t : std::vector<Case>{
             {"serving", false, false, 200, R"({"status":"ready"})", 1},
             {"database away", false, true, 503, R"({"status":"not ready","reason":"database unavailable"})", 1},
             // The drain wins without waiting for the database.
             {"draining", true, false, 503, R"({"status":"not ready","reason":"draining"})", 0},
             {"draining, database away", true, true, 503, R"({"status":"not ready","reason":"draining"})", 0},
         }) {
        // A new probe per row starts the ping count at zero.
        FakeProbe probe;
        probe.fails = t.database_fails;
        std::atomic<bool> draining{t.draining};
        ReadyHandlerImpl handler(probe, draining);
        HttpContext c(HttpRequest{.method = "GET", .path = "/ready", .raw_path = "/ready"}, Context());
        handler.ReadyCheck(c);
        EXPECT_EQ(c.StatusCode(), t.status) << t.name;
        EXPECT_EQ(c.Response().body, t.body) << t.name;
        EXPECT_EQ(probe.calls, t.pings) << t.name;
        // Without a ping the recorded limit stays at its initial zero, so it is compared only in
        // rows that expect one.
        if (t.pings > 0) {
            EXPECT_EQ(probe.limit, std::chrono::seconds(1)) << t.name;
        }
    }
}
