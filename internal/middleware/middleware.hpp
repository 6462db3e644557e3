#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "internal/router/http_context.hpp"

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
