#include "internal/handler/health.hpp"

#include "internal/logger/app_logger.hpp"
#include "internal/util/response.hpp"

namespace kelvora {

void HealthHandlerImpl::HealthCheck(HttpContext& c) {
    if (logger::Enabled(logger::Level::kInfo)) logger::NewContextLogger(c, "healthCheck").Infof("Health Check success");
    WriteJson(c, 200, json::object{{"status", "Healthy!!"}});
}

}  // namespace kelvora
