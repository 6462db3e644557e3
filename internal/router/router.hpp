#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/handler/interfaces.hpp"
#include "internal/metrics/route_metrics.hpp"
#include "internal/router/route_table.hpp"

namespace kelvora {

class ApiDocsHandler;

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
    const RouteTable& Routes() const { return table_; }

    void Add(std::string method, std::string pattern, std::vector<HttpContext::Handler> guards,
             HttpContext::Handler handler, Execution execution = Execution::kFiber, std::size_t body_limit = 0);
    void SetNotFound(HttpContext::Handler handler);
    // Records every route added after this call (and the not-found chain) ahead of its chain.
    void RecordRoutes(RouteMetrics* metrics) { metrics_ = metrics; }

private:
    // The chain of a route: its recorder when metrics are on, then the global chain.
    std::vector<HttpContext::Handler> ChainStart(std::string_view method, std::string_view pattern) const;

    std::vector<HttpContext::Handler> global_;
    RouteMetrics* metrics_ = nullptr;
    RouteTable table_;
    std::vector<HttpContext::Handler> not_found_chain_;
};

// Handler objects the route table serves; a family left null is not routed.
struct RouterHandlers {
    HealthHandler* health = nullptr;
    AuthHandler* auth = nullptr;
    AuthMiddleware* auth_middleware = nullptr;
    UserHandler* user = nullptr;
    FileHandler* file = nullptr;
    RBACHandler* rbac = nullptr;
    MasterHandler* master = nullptr;
    LetterHandler* letter = nullptr;
    DispositionRouteHandler* disposition_route = nullptr;
    VoteEventHandler* vote_event = nullptr;
    ApiDocsHandler* api_docs = nullptr;  // null when the reference page is off
    ReadyHandler* ready = nullptr;
    RouteMetrics* metrics = nullptr;  // null: requests are not recorded
    LetterInboxHandler* letter_inbox = nullptr;
    LetterOutgoingHandler* letter_outgoing = nullptr;
    CaseFileHandler* case_file = nullptr;
};

class Router {
public:
    explicit Router(RouterHandlers handlers) : handlers_(handlers) {}

    // Builds the global chain and the route table.
    std::unique_ptr<Dispatcher> Init() const;

private:
    void addAppRoutes(Dispatcher& e) const;

    RouterHandlers handlers_;
};

}  // namespace kelvora
