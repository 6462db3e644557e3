#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/http/http_context.hpp"

namespace kelvora {

// The guards a route table entry asks for: each call gives a chain element that stops the chain with an
// error answer when the caller may not go on.
class AuthMiddleware {
public:
    virtual ~AuthMiddleware() = default;
    virtual HttpContext::Handler RequireAuth() = 0;
    virtual HttpContext::Handler RequirePermissions(std::vector<std::string> codes) = 0;
};

}  // namespace kelvora

namespace kelvora::middleware {

// The global chain, in the order the router installs it.
HttpContext::Handler JsonAPI();
HttpContext::Handler CorrelationID();
HttpContext::Handler Recover();
HttpContext::Handler HTTPStatLogger();
HttpContext::Handler PopulateContext();
HttpContext::Handler CORS();
// Refuses a query whose parameter is not UTF-8 text or holds a NUL, which no column can store: 400
// "invalid <name>".
HttpContext::Handler QueryText();

// The headers CORS sets, for the answers the HTTP layer makes without a chain.
std::span<const std::pair<std::string_view, std::string_view>> CorsHeaders();

}  // namespace kelvora::middleware
