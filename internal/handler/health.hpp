#pragma once

#include <atomic>
#include <chrono>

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
    virtual ~DatabaseProbe() = default;
    virtual Status Ping(const Context& ctx, std::chrono::milliseconds limit) = 0;
};

// Ready for traffic: not draining and the database answers a ping within a second.
class ReadyHandlerImpl final : public ReadyHandler {
public:
    static constexpr std::chrono::milliseconds kPingLimit{1000};

    ReadyHandlerImpl(DatabaseProbe& database, const std::atomic<bool>& draining)
        : database_(database), draining_(draining) {}
    void ReadyCheck(HttpContext& c) override;

private:
    DatabaseProbe& database_;
    const std::atomic<bool>& draining_;
};

}  // namespace kelvora
