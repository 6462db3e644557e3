#pragma once

#include <string_view>

#include "internal/http/http_context.hpp"

namespace kelvora {

// What the router asks of request metrics: one recording handler per route, resolved when the route
// table is built, so a request only bumps counters it already holds.
class RouteMetrics {
public:
    virtual ~RouteMetrics() = default;
    // A chain element that runs the rest of the chain and records it under the route's pattern and
    // method; an empty method records under the request's own method (for the unmatched chain).
    virtual HttpContext::Handler ForRoute(std::string_view method, std::string_view pattern) = 0;
};

// Label of requests that match no route, so that raw paths never become label values.
inline constexpr std::string_view kUnmatchedRoute = "unmatched";

}  // namespace kelvora
