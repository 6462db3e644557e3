#pragma once

#include "internal/handler/interfaces.hpp"

namespace kelvora {

// Answers while the process serves, whatever the state of the database.
class HealthHandlerImpl final : public HealthHandler {
public:
    void HealthCheck(HttpContext& c) override;
};

}  // namespace kelvora
