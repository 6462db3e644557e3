#include "internal/handler/health.hpp"

#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

void HealthHandlerImpl::HealthCheck(HttpContext& c) {
    if (logger::Enabled(logger::Level::kInfo)) logger::NewContextLogger(c, "healthCheck").Infof("Health Check success");
    WriteJson(c, 200, json::object{{"status", "Healthy!!"}});
}

namespace {
void NotReady(HttpContext& c, std::string_view reason) {
    WriteJson(c, 503, json::object{{"status", "not ready"}, {"reason", reason}});
}
}  // namespace

DatabaseProbe::State ReadyHandlerImpl::DatabaseState(std::optional<Error>& fresh) {
    {
        std::lock_guard lock(mu_);
        if (last_ && (clock_() - last_at_ < kResultFor || pinging_)) return *last_;
        pinging_ = true;
    }
    // Not the request's context: the result serves every probe for a while, whoever goes away meanwhile.
    DatabaseProbe::Outcome outcome = database_.Ping(Context::Background(), kPingLimit);
    if (outcome.state != DatabaseProbe::State::kUp) fresh = std::move(outcome.error);
    std::lock_guard lock(mu_);
    pinging_ = false;
    last_ = outcome.state;
    last_at_ = clock_();
    return outcome.state;
}

void ReadyHandlerImpl::ReadyCheck(HttpContext& c) {
    // A balancer must stop sending as soon as the drain starts, so this comes before the ping.
    if (draining_.load(std::memory_order_relaxed)) return NotReady(c, "draining");
    std::optional<Error> failure;
    const DatabaseProbe::State state = DatabaseState(failure);
    if (failure) logger::NewContextLogger(c, "readyCheck").Errorf(*failure, "database ping failed");
    if (state == DatabaseProbe::State::kDown) {
        // The reason stays general: the database's own message names hosts and ports.
        return NotReady(c, "database unavailable");
    }
    // The drain may have begun while the ping ran.
    if (draining_.load(std::memory_order_relaxed)) return NotReady(c, "draining");
    if (state == DatabaseProbe::State::kBusy) {
        WriteJson(c, 200, json::object{{"status", "ready"}, {"database", "busy"}});
        return;
    }
    WriteJson(c, 200, json::object{{"status", "ready"}});
}

}  // namespace kelvora
