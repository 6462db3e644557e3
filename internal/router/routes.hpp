#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>

#include "internal/handler/api_docs_handler.hpp"
#include "internal/handler/interfaces.hpp"
#include "internal/metrics/route_metrics.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/router/route_table.hpp"

// The routes as data: one entry per route (method, path, guards, handler member, execution, body limit)
// in internal/router/routes.cpp. The dispatcher builds its chains from it, and the tests of the route
// table and of the API document read the same entries, so a new route is one line there plus its handler.
namespace kelvora {

// Handler objects the route table serves; a family left null is not routed.
struct RouterHandlers {
    HealthHandler* health = nullptr;
    AuthHandler* auth = nullptr;
    AuthMiddleware* auth_middleware = nullptr;  // null: no guarded route is routed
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
    SearchHandler* search = nullptr;
    EventHandler* event = nullptr;
    WebhookHandler* webhook = nullptr;
    RegisterExportHandler* register_export = nullptr;
};

// Every handler family of RouterHandlers, found by its type: a family missing here does not compile in
// a route's On<...>.
inline auto Families(const RouterHandlers& h) {
    return std::tuple{h.health,
                      h.ready,
                      h.api_docs,
                      h.auth,
                      h.user,
                      h.file,
                      h.rbac,
                      h.master,
                      h.letter,
                      h.letter_inbox,
                      h.letter_outgoing,
                      h.case_file,
                      h.search,
                      h.disposition_route,
                      h.vote_event,
                      h.event,
                      h.webhook,
                      h.register_export};
}

// A handler member as a value: where its object is found and how it is called. Two entries that name
// the same member compare equal, which is how the route tests check where a path leads.
struct HandlerRef {
    void* (*object)(const RouterHandlers& handlers) = nullptr;  // one per family; gives null when not wired
    void (*call)(void* object, HttpContext& c) = nullptr;

    bool operator==(const HandlerRef&) const = default;
};

namespace route_detail {
template <class>
struct MemberOf;
template <class H>
struct MemberOf<void (H::*)(HttpContext&)> {
    using Family = H;
};
template <class H>
void* Object(const RouterHandlers& handlers) {
    return std::get<H*>(Families(handlers));
}
template <auto Member>
void Call(void* object, HttpContext& c) {
    using H = typename MemberOf<decltype(Member)>::Family;
    (static_cast<H*>(object)->*Member)(c);
}
}  // namespace route_detail

// `On<&MasterHandler::ListLabels>`: the route calls that member on the wired MasterHandler.
template <auto Member>
inline constexpr HandlerRef On{&route_detail::Object<typename route_detail::MemberOf<decltype(Member)>::Family>,
                               &route_detail::Call<Member>};

// What a route asks of the caller before its handler runs.
struct Guard {
    bool signed_in = false;            // a valid bearer token of an active user
    std::string_view permission = {};  // and this permission code, when not empty

    bool operator==(const Guard&) const = default;
};
inline constexpr Guard kOpen{};
inline constexpr Guard kSignedIn{.signed_in = true};
constexpr Guard Needs(std::string_view code) { return Guard{.signed_in = true, .permission = code}; }

// One route.
struct RouteSpec {
    std::string_view method;
    std::string_view path;  // "/api/v1/letters/incoming/:id"
    Guard guard;
    HandlerRef handler;
    Execution execution = Execution::kFiber;
    std::size_t body_limit = 0;  // largest body the route reads; 0: kJsonBodyLimit
};

// Every route the service serves, in the order the dispatcher adds them.
std::span<const RouteSpec> AppRoutes();

// Routes outside the API document: the reference page of the document itself.
bool OutsideApiDocument(const RouteSpec& route);

// The paths of `routes` without chains, each route pointing at its entry: for checks of the table itself.
RouteTable MatchTable(std::span<const RouteSpec> routes);

}  // namespace kelvora
