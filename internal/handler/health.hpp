#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "internal/appcontext/context.hpp"
#include "internal/handler/interfaces.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Answers while the process serves, whatever the state of the database.
class HealthHandlerImpl final : public HealthHandler {
public:
    void HealthCheck(HttpContext& c) override;
};

// What readiness asks of the database: a pooled connection that answers within the limit.
class DatabaseProbe {
public:
    enum class State {
        kUp,
        kBusy,  // it answers, but every pooled connection stayed in use for the whole limit
        kDown,
    };
    struct Outcome {
        State state = State::kUp;
        Error error{};  // why it is not up
    };
    virtual ~DatabaseProbe() = default;
    virtual Outcome Ping(const Context& ctx, std::chrono::milliseconds limit) = 0;
};

// Ready for traffic: not draining and the database answers a ping within a second. A busy pool is still
// ready (the routes are being served), and says so. One ping runs at a time and its result stands for a
// second, so a flood of probes costs the database one ping a second.
class ReadyHandlerImpl final : public ReadyHandler {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kPingLimit{1000};
    static constexpr std::chrono::milliseconds kResultFor{1000};

    ReadyHandlerImpl(DatabaseProbe& database, const std::atomic<bool>& draining,
                     std::function<Clock::time_point()> clock = Clock::now)
        : database_(database), draining_(draining), clock_(std::move(clock)) {}
    void ReadyCheck(HttpContext& c) override;

private:
    // The last result while it stands or while another probe's ping runs; else a fresh ping, whose
    // failure `fresh` receives.
    DatabaseProbe::State DatabaseState(std::optional<Error>& fresh);

    DatabaseProbe& database_;
    const std::atomic<bool>& draining_;
    std::function<Clock::time_point()> clock_;
    std::mutex mu_;
    std::optional<DatabaseProbe::State> last_;
    Clock::time_point last_at_{};
    bool pinging_ = false;
};

}  // namespace kelvora
