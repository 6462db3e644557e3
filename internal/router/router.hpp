#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/metrics/route_metrics.hpp"
#include "internal/router/route_table.hpp"
#include "internal/router/routes.hpp"

namespace kelvora {

// What the server does with one request.
struct RoutePlan {
    // Set when the path differs from a registered one only by a trailing slash: answered without the chain.
    std::optional<std::string> redirect_path;
    int redirect_status = 0;
    const std::vector<HttpContext::Handler>* chain = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    Execution execution = Execution::kInline;
    // Largest body the request may carry when a route takes it; 0 when none does (the body is not kept).
    std::size_t body_limit = 0;
    // The route's guards refuse a request without a bearer token before reading its body.
    bool guarded = false;
};

// The route table with each route's whole chain, built once by Router::Init; the HTTP server only reads it
// (Resolve) to learn what to do with a request.
class Dispatcher {
public:
    explicit Dispatcher(std::vector<HttpContext::Handler> global) : global_(std::move(global)) {}

    // `path` is the raw path of the target (still percent-encoded); a redirect keeps it so.
    RoutePlan Resolve(std::string_view method, std::string_view path) const;
    // An answer the HTTP layer makes without running a chain (a refusal of the frame, a redirect): it
    // carries the CORS headers of every answer; a refusal of a request to a route is that route's JSON
    // error body, any other one the plain-text status line. `plan` is null before the route is known.
    HttpResponse FrameAnswer(int status, const RoutePlan* plan) const;
    const RouteTable& Routes() const { return table_; }

    // A route of the routes as data with the chain elements of its guards.
    void Add(const RouteSpec& spec, std::vector<HttpContext::Handler> guards, HttpContext::Handler handler);
    // A route by hand (tests, fuzzers).
    void Add(std::string method, std::string pattern, std::vector<HttpContext::Handler> guards,
             HttpContext::Handler handler, Execution execution = Execution::kFiber, std::size_t body_limit = 0);
    void SetNotFound(HttpContext::Handler handler);
    // Records every route added after this call (and the not-found chain) ahead of its chain.
    void RecordRoutes(RouteMetrics* metrics) { metrics_ = metrics; }

private:
    // The chain of a route: its recorder when metrics are on, then the global chain.
    std::vector<HttpContext::Handler> ChainStart(std::string_view method, std::string_view pattern) const;
    void Add(RouteTable::Route route, std::vector<HttpContext::Handler> guards, HttpContext::Handler handler);

    std::vector<HttpContext::Handler> global_;
    RouteMetrics* metrics_ = nullptr;
    RouteTable table_;
    std::vector<HttpContext::Handler> not_found_chain_;
};

// Builds the dispatcher from the routes as data (AppRoutes) and the wired handler objects.
class Router {
public:
    explicit Router(RouterHandlers handlers) : handlers_(handlers) {}

    // Builds the global chain and the route table.
    std::unique_ptr<Dispatcher> Init() const;

private:
    // Registers every route of AppRoutes whose family is wired, each with its guards.
    void addAppRoutes(Dispatcher& dispatcher) const;

    RouterHandlers handlers_;
};

}  // namespace kelvora
