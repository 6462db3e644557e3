#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/http/http_context.hpp"

namespace kelvora {

struct RouteSpec;

// Route matching: one tree per method, fixed segments tried before a parameter at the same place,
// exact paths only (a trailing slash is a different path; the dispatcher redirects between the two).
// Body limit of a route that names none: its JSON records are far smaller.
inline constexpr std::size_t kJsonBodyLimit = 1u << 20;

// Where a route's chain runs.
enum class Execution {
    kInline,  // never waits: at once, on the socket thread that read the request
    kFiber,   // waits on the database or a password check only: a fiber of the socket thread
    kWorker,  // blocks in other ways (the object store's client): the worker pool
};

class RouteTable {
public:
    struct Route {
        std::string method;
        std::string pattern;  // "/api/v1/letters/incoming/:id"
        std::vector<HttpContext::Handler> chain{};
        Execution execution = Execution::kFiber;
        std::size_t body_limit = 0;       // largest body the route reads; 0: kJsonBodyLimit
        bool guarded = false;             // its guards want a bearer token before anything else
        const RouteSpec* spec = nullptr;  // its entry in the routes as data; null for a route added by hand
    };

    struct Match {
        const Route* route = nullptr;
        std::vector<std::pair<std::string, std::string>> params;
    };

    void Add(Route route);
    // `path` is the raw (percent-encoded) path: it is split at '/' first and each segment decoded after,
    // so an encoded slash stays inside its segment. A segment with a bad escape matches nothing.
    std::optional<Match> Find(std::string_view method, std::string_view path) const;
    const std::vector<std::unique_ptr<Route>>& Routes() const { return routes_; }

private:
    struct Node {
        std::vector<std::pair<std::string, std::unique_ptr<Node>>> fixed;
        std::unique_ptr<Node> param;
        std::string param_name;
        const Route* route = nullptr;
    };
    static bool Walk(const Node& node, std::string_view rest, Match& match);

    std::unordered_map<std::string, std::unique_ptr<Node>> trees_;
    std::vector<std::unique_ptr<Route>> routes_;
};

}  // namespace kelvora
