// Readiness during the drain: once SIGTERM has come, nothing answers GET /ready with 200.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class SystemReadyTest : public ServerTest {};

TEST_F(SystemReadyTest, NotReadyOnceTheDrainBegins) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
    const std::string token = MintToken(server().jwt_secret(), clerk);
    EXPECT_EQ(client().Get("/ready").status, 200);

    // A read held in the database by the test's lock keeps its connection busy across the signal; a
    // readiness probe waits behind it on the same connection.
    TableLock holder(db(), "letters_incoming", "ACCESS EXCLUSIVE");
    ASSERT_TRUE(holder.held()) << holder.error();
    HttpConnection conn(server().port(), 40s);
    ASSERT_TRUE(conn.Send(BuildRequest("GET", "/api/v1/letters/incoming", "", {{"Authorization", "Bearer " + token}}) +
                          BuildRequest("GET", "/ready", "", {})));
    const auto deadline = Clock::now() + 20s;
    while (db().Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                      "AND wait_event_type = 'Lock'") < 1 &&
           Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }
    // Readiness does not depend on busy requests.
    EXPECT_EQ(HttpClient(server().port()).Get("/ready").status, 200);

    server().Signal(SIGTERM);
    ASSERT_TRUE(server().WaitForStderr("Shutting down server...", 10s));
    EXPECT_TRUE(holder.Release()) << holder.error();

    const HttpResponse held = conn.ReadResponse();
    EXPECT_EQ(held.status, 200) << held.Describe();
    // The probe behind it is refused or answered "not ready"; the HTTP layer may also close the connection
    // after the held answer, which a balancer sees as not ready too.
    if (!held.connection_closed) {
        try {
            const HttpResponse probe = conn.ReadResponse();
            EXPECT_EQ(probe.status, 503) << probe.Describe();
        } catch (const std::runtime_error&) {
        }
    }
    EXPECT_EQ(server().WaitExit(30s), 0);
}

}  // namespace
}  // namespace kelvora::itest
