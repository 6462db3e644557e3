// SIGTERM with requests in flight: they complete, new connections are refused, the process exits 0 in 30 s.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a connection attempt to the port gives.
enum class Connect { kAccepted, kRefused, kOther };
Connect TryConnect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int err = errno;
    ::close(fd);
    if (rc == 0) return Connect::kAccepted;
    return err == ECONNREFUSED ? Connect::kRefused : Connect::kOther;
}

class SystemDrainTest : public ServerTest {};

TEST_F(SystemDrainTest, SigtermLetsRequestsInFlightFinishRefusesNewConnectionsAndExitsZero) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
    const std::string token = MintToken(server().jwt_secret(), clerk);

    // The test's own session holds the letters table, so reads and registrations of it wait in the database
    // until the test lets them go: legitimate requests that are slow for as long as the test wants.
    TableLock holder(db(), "letters_incoming", "ACCESS EXCLUSIVE");
    ASSERT_TRUE(holder.held()) << holder.error();

    // Two reads and two registrations, on connections of their own.
    constexpr int kInFlight = 4;
    std::vector<HttpResponse> answers(kInFlight);
    std::vector<std::thread> threads;
    for (int i = 0; i < kInFlight; ++i) {
        threads.emplace_back([&, i] {
            HttpClient c(server().port(), 40s);
            c.SetBearer(token);
            try {
                answers[i] = i % 2 == 0 ? c.Get("/api/v1/letters/incoming")
                                        : c.Post("/api/v1/letters/incoming",
                                                 json::object{{"subject", fmt::format("in flight {}", i)}});
            } catch (const std::exception& e) {
                answers[i].body = e.what();
            }
        });
    }
    // All of them are inside the database, waiting for a lock.
    const auto waiting = [&] {
        return db().Count(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
            "AND wait_event_type = 'Lock'");
    };
    const auto lock_deadline = Clock::now() + 20s;
    while (waiting() < kInFlight && Clock::now() < lock_deadline) std::this_thread::sleep_for(20ms);
    const long long waited = waiting();
    EXPECT_EQ(waited, kInFlight);

    const auto sigterm = Clock::now();
    server().Signal(SIGTERM);
    EXPECT_TRUE(server().WaitForStderr("Shutting down server...", 10s));

    // The listener closes at once; the requests still hold the process.
    Connect attempt = Connect::kAccepted;
    const auto refuse_deadline = Clock::now() + 5s;
    while ((attempt = TryConnect(server().port())) != Connect::kRefused && Clock::now() < refuse_deadline) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(attempt == Connect::kRefused) << "a new connection was not refused while draining";
    EXPECT_TRUE(server().Running()) << "the process ended with requests in flight";

    // Draining has not cancelled them: all are still waiting in the database, and only then let go.
    EXPECT_EQ(waiting(), kInFlight);
    EXPECT_TRUE(server().Running()) << "the process ended with requests in flight";
    EXPECT_TRUE(holder.Release()) << holder.error();
    for (auto& t : threads) t.join();

    for (int i = 0; i < kInFlight; ++i) {
        EXPECT_EQ(answers[i].status, i % 2 == 0 ? 200 : 201) << answers[i].Describe();
    }
    const auto left = 30s - (Clock::now() - sigterm);
    EXPECT_EQ(server().WaitExit(std::chrono::duration_cast<std::chrono::milliseconds>(left)), 0)
        << "no exit status 0 within 30 s of SIGTERM";
    EXPECT_TRUE(server().WaitForStderr("Server exited gracefully", 1s));
    // The registrations that were answered are stored.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letters_incoming"), kInFlight / 2);
}

// A drain that runs out of time with sign-ins still waiting for the password pool: the pool stops before
// the event loops its callers wait on go, and the process says what it left undone.
TEST(SystemDrainTimeout, QueuedPasswordChecksAreDroppedAndTheProcessSaysSo) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    ServerOptions options;
    options.config["server.drain-timeout-in-second"] = "1";
    options.config["auth.bcrypt-threads"] = "1";
    options.config["auth.bcrypt-queue-per-thread"] = "200";
    // Without the e-mail throttle: it would let only its limit's number of these checks of one address run at once.
    options.config["auth.email-max-failures"] = "0";
    ServerProcess server(db, options);
    const CreatedUser user = CreateUser(db);
    const std::string login = BuildRequest(
        "POST", "/api/v1/auth/login", json::serialize(json::object{{"email", user.email}, {"password", user.password}}),
        {{"Content-Type", "application/json"}});
    // Far more checks than one thread does in the drain's second.
    constexpr int kSignIns = 100;
    std::vector<HttpConnection> conns;
    for (int i = 0; i < kSignIns; ++i) {
        conns.emplace_back(server.port(), 30s);
        ASSERT_TRUE(conns.back().Send(login));
    }
    // A first sign-in answered means the pool works through the queue behind it.
    ASSERT_TRUE(server.WaitForStdout("RequestPath:/api/v1/auth/login", 20s)) << server.Stdout();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitExit(20s), std::optional<int>(1));
    const std::string err = server.Stderr();
    EXPECT_NE(err.find("Server forced to shutdown: context deadline exceeded"), std::string::npos) << err;
    EXPECT_NE(err.find("queued password checks dropped"), std::string::npos) << err;
    EXPECT_EQ(err.find("Failed to start server"), std::string::npos) << err;
    // Under the address sanitizer a wake-up posted to a destroyed event loop ends the process otherwise.
    EXPECT_EQ(err.find("AddressSanitizer"), std::string::npos) << err;
}

}  // namespace
}  // namespace kelvora::itest
