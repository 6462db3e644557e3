#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/handler/interfaces.hpp"
#include "internal/router/route_table.hpp"

namespace kelvora {

// What the server does with one request.
struct RoutePlan {
    // Set when the path differs from a registered one only by a trailing slash: answered without the chain.
    std::optional<std::string> redirect_path;
    int redirect_status = 0;
    const std::vector<HttpContext::Handler>* chain = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool blocking = false;
};

// The request dispatcher built by Router::Init.
class Engine {
public:
    explicit Engine(std::vector<HttpContext::Handler> global) : global_(std::move(global)) {}

    RoutePlan Resolve(std::string_view method, std::string_view path) const;
    const RouteTable& Routes() const { return table_; }

    void Add(std::string method, std::string pattern, std::vector<HttpContext::Handler> guards,
             HttpContext::Handler handler, bool blocking = true);
    void SetNotFound(HttpContext::Handler handler);

private:
    std::vector<HttpContext::Handler> global_;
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
    LetterInboxHandler* letter_inbox = nullptr;
};

class Router {
public:
    explicit Router(RouterHandlers handlers) : handlers_(handlers) {}

    // Builds the global chain and the route table.
    std::unique_ptr<Engine> Init() const;

private:
    void addAppRoutes(Engine& engine) const;

    RouterHandlers handlers_;
};

}  // namespace kelvora
