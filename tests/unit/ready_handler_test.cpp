/*
 * Tests the readiness answer with a fake database probe and, where time matters, a clock moved by
 * hand. The handler looks at the drain flag first, and then either pings or reuses its last
 * result, which stands for a second. The fake can be held in the middle of a ping, which lets one
 * thread stay inside the handler while another calls it. The mutex and condition variable in the
 * fake carry that handshake, so hold is changed under the lock and followed by a notify.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/handler/health.hpp"

using namespace kelvora;

namespace {

using State = DatabaseProbe::State;

class FakeProbe final : public DatabaseProbe {
public:
    State state = State::kUp;
    int calls = 0;
    std::chrono::milliseconds limit{0};
    // While set, a ping waits until it is cleared.
    bool hold = false;
    // True while a call is inside Ping; the test waits for it to know that a ping is really under
    // way.
    bool holding = false;
    std::mutex mu;
    std::condition_variable cv;

    Outcome Ping(const Context&, std::chrono::milliseconds l) override {
        std::unique_lock lock(mu);
        ++calls;
        limit = l;
        holding = true;
        cv.notify_all();
        // Waiting releases the mutex, so the test can take it to clear hold. With hold unset the
        // call goes straight through.
        cv.wait(lock, [this] { return !hold; });
        holding = false;
        if (state == State::kUp) return {};
        // The handler's answer is compared exactly and has just a general reason, so this detailed
        // text must not reach the body.
        return {state, Error::Unavailable("could not connect to server at 10.0.0.5:5432")};
    }
};

// A clock the test moves.
struct FakeClock {
    ReadyHandlerImpl::Clock::time_point now{std::chrono::hours(1)};
    // The function reads the clock through this, so the FakeClock has to outlive the handler and
    // stay where it is.
    std::function<ReadyHandlerImpl::Clock::time_point()> Fn() {
        return [this] { return now; };
    }
};

struct Answer {
    int status;
    std::string body;
};

Answer Probe(ReadyHandlerImpl& handler) {
    HttpContext c(HttpRequest{.method = "GET", .path = "/ready", .raw_path = "/ready"}, Context());
    handler.ReadyCheck(c);
    return {c.StatusCode(), c.Response().body};
}

}  // namespace

TEST(ReadyHandler, ReadyOnlyWhenTheDatabaseAnswersAndTheServerIsNotDraining) {
    struct Case {
        std::string name;
        bool draining;
        State database;
        int status;
        std::string body;
        int pings;
    };
    for (const Case& t : std::vector<Case>{
             {"serving", false, State::kUp, 200, R"({"status":"ready"})", 1},
             {"database away", false, State::kDown, 503, R"({"status":"not ready","reason":"database unavailable"})",
              1},
             // Every connection in use answers someone: the routes are served, so the instance stays in.
             {"pool busy", false, State::kBusy, 200, R"({"status":"ready","database":"busy"})", 1},
             // The drain wins without waiting for the database.
             {"draining", true, State::kUp, 503, R"({"status":"not ready","reason":"draining"})", 0},
             {"draining, database away", true, State::kDown, 503, R"({"status":"not ready","reason":"draining"})", 0},
         }) {
        // A new probe and handler for each row: the ping count starts at zero and no earlier
        // result can be reused.
        FakeProbe probe;
        probe.state = t.database;
        std::atomic<bool> draining{t.draining};
        ReadyHandlerImpl handler(probe, draining);
        const Answer a = Probe(handler);
        EXPECT_EQ(a.status, t.status) << t.name;
        EXPECT_EQ(a.body, t.body) << t.name;
        EXPECT_EQ(probe.calls, t.pings) << t.name;
        // Without a ping the recorded limit is still its initial zero.
        if (t.pings > 0) {
            EXPECT_EQ(probe.limit, std::chrono::seconds(1)) << t.name;
        }
    }
}

TEST(ReadyHandler, OnePingAtATimeAndItsResultStandsForASecond) {
    FakeProbe probe;
    FakeClock clock;
    std::atomic<bool> draining{false};
    ReadyHandlerImpl handler(probe, draining, clock.Fn());

    EXPECT_EQ(Probe(handler).status, 200);
    probe.state = State::kDown;
    clock.now += std::chrono::milliseconds(999);
    EXPECT_EQ(Probe(handler).status, 200) << "within the second: the last result";
    EXPECT_EQ(probe.calls, 1);

    // Now 1001 ms after the first ping, so the stored result is too old and the next call pings.
    clock.now += std::chrono::milliseconds(2);
    {
        std::lock_guard lock(probe.mu);
        probe.hold = true;
    }
    Answer first{};
    std::thread pinging([&] { first = Probe(handler); });
    {
        std::unique_lock lock(probe.mu);
        // Without this wait, one of the calls below could become the pinging one and block for
        // good, since hold is cleared only after them.
        probe.cv.wait(lock, [&] { return probe.holding; });
    }
    // While that ping runs, others get the last result instead of a ping of their own.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Probe(handler).status, 200);
    {
        std::lock_guard lock(probe.mu);
        probe.hold = false;
    }
    probe.cv.notify_all();
    pinging.join();
    // Reading first is free of a race only because the thread that writes it has been joined.
    EXPECT_EQ(first.status, 503);
    EXPECT_EQ(probe.calls, 2);
    EXPECT_EQ(Probe(handler).status, 503) << "the new result stands";
    EXPECT_EQ(probe.calls, 2);
}
