// The database out of reach behind a black hole (a listener that never accepts, relayed connections that
// carry nothing more): requests that need it run into their time limits and ask it to cancel, and the socket
// thread they run on keeps answering everything else meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/fixture.hpp"
#include "integration/support/tcp_relay.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;

class SystemUnreachableDatabaseTest : public ServerTest {
protected:
    ServerOptions Options() override {
        relay_ = std::make_unique<TcpRelay>(static_cast<unsigned short>(std::stoi(db().port())));
        // Every request on the one socket thread.
        return ServerOptions{.config = {{"postgresql.host", YamlQuote("127.0.0.1")},
                                        {"postgresql.port", YamlQuote(std::to_string(relay_->port()))},
                                        {"server.socket-threads", "1"}}};
    }
    void TearDown() override {
        relay_.reset();  // the relayed sessions end before their database is dropped
        ServerTest::TearDown();
    }

    std::unique_ptr<TcpRelay> relay_;
};

TEST_F(SystemUnreachableDatabaseTest, HealthAndOtherRoutesAnswerWhileRequestsWaitForIt) {
    // The start-up ping left one pooled connection through the relay, and readiness has no result yet.
    relay_->Blackhole();

    // Each probe pings within its 1 s limit: the first on the pooled connection, whose statement then gets a
    // cancel request; the others on connections that are never accepted.
    constexpr int kProbes = 3;
    std::vector<HttpConnection> probes;
    for (int i = 0; i < kProbes; ++i) {
        probes.emplace_back(server().port(), 30s);
        ASSERT_TRUE(probes.back().Send(BuildRequest("GET", "/ready", "", {})));
    }
    // Two connection attempts and the cancel request wait in the black hole's queue.
    while (relay_->Waiting() < kProbes) std::this_thread::sleep_for(10ms);

    HttpClient other(server().port(), 10s);
    EXPECT_EQ(other.Get("/health").status, 200);
    const HttpResponse guarded = other.Get("/api/v1/master/labels");
    EXPECT_EQ(guarded.status, 401) << guarded.Describe();

    for (auto& probe : probes) {
        const HttpResponse r = probe.ReadResponse();
        EXPECT_EQ(r.status, 503) << r.Describe();
    }
    EXPECT_EQ(other.Get("/health").status, 200);
}

}  // namespace
}  // namespace kelvora::itest
