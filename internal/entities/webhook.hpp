#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table webhooks. Secret holds the sealed signing secret, never the secret itself.
struct Webhook {
    Uuid ID{};
    std::string URL;
    std::string Secret;
    std::vector<std::string> EventTypes;  // empty: every type
    bool Active = true;
    std::optional<Uuid> CreatedBy;
    Time CreatedAt{};
    Time UpdatedAt{};
};

}  // namespace kelvora
