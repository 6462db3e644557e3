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

void ReadyHandlerImpl::ReadyCheck(HttpContext& c) {
    // A balancer must stop sending as soon as the drain starts, so this comes before the ping.
    if (draining_.load(std::memory_order_relaxed)) return NotReady(c, "draining");
    auto pinged = database_.Ping(c.Ctx(), kPingLimit);
    if (!pinged) {
        // The reason stays general: the database's own message names hosts and ports.
        logger::NewContextLogger(c, "readyCheck").Errorf(pinged.error(), "database ping failed");
        return NotReady(c, "database unavailable");
    }
    // The drain may have begun while the ping ran.
    if (draining_.load(std::memory_order_relaxed)) return NotReady(c, "draining");
    WriteJson(c, 200, json::object{{"status", "ready"}});
}

}  // namespace kelvora
