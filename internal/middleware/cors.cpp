/*
 * Puts one fixed table of cross-origin headers on the answers of the chain, and ends OPTIONS
 * requests here.
 */
#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

namespace {
// Retry-After tells a page when to try again after a 429 or 503, Location where a 201 or redirect points.
constexpr std::pair<std::string_view, std::string_view> kCorsHeaders[] = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
     "Cache-Control, X-Requested-With, X-Correlation-ID"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE, PATCH"},
    {"Access-Control-Expose-Headers", "X-Correlation-ID, Retry-After, Location"},
    {"Access-Control-Max-Age", "86400"},
};
}  // namespace

// The span views a table with static storage, so it stays valid for the whole run.
std::span<const std::pair<std::string_view, std::string_view>> CorsHeaders() { return kCorsHeaders; }

HttpContext::Handler CORS() {
    return [](HttpContext& c) {
        // Set before Next, so that a refusal further down the chain carries them too; without them
        // a browser hides the answer from the page.
        for (const auto& [name, value] : kCorsHeaders) c.SetStaticHeader(name, value);
        // Browsers send preflights without credentials, so these must not reach later elements
        // that could demand a token.
        if (c.Method() == "OPTIONS") {
            c.WriteStatus(204);
            c.Abort();
            return;
        }
        c.Next();
    };
}

}  // namespace kelvora::middleware
