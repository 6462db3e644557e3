/*
 * Gives each request an identifier, the caller's own or a fresh one, before the chain goes on.
 */
#include "internal/http/http_context_info.hpp"
#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

HttpContext::Handler CorrelationID() {
    return [](HttpContext& c) {
        std::string id(c.HeaderOr("debug-id"));
        if (id.empty()) id = UuidText(NewUuid());
        c.SetHeader("Debug-Id", id);
        // Comes after SetHeader because the move gives id away.
        appcontext::setKeyInContext(c, appcontext::kCorrelationID, std::move(id));
        c.Next();
    };
}

}  // namespace kelvora::middleware
