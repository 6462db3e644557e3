/*
 * Turns the route list into prebuilt handler chains and decides which chain, redirect or not-found
 * answer a request gets. Init creates the dispatcher, sets the recorder, then adds the not-found
 * chain and the routes, each chain holding its own copy of the global handlers. Resolve hands out
 * plans that point into the dispatcher, so it must outlive them. FrameAnswer makes the answers
 * that run no chain and picks their error format from the plan.
 */
#include "internal/router/router.hpp"

#include <fmt/format.h>

#include "internal/http/response.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/util/http_status.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kNotFoundBody = "404 page not found";

// The error texts of the refusals a route's chain never sees.
std::string_view RefusalText(int status, const RoutePlan& plan) {
    switch (status) {
        // A route that names no limit has exactly kJsonBodyLimit (1048576) in its plan, which is
        // not above it, so it gets the request text.
        case 413:
            // The uploads document their 413 as the file being too large.
            return plan.body_limit > kJsonBodyLimit ? "file too large" : "request body too large";
        case 503:
            return "server busy";
        default:
            return StatusText(status);
    }
}
}  // namespace

HttpResponse Dispatcher::FrameAnswer(int status, const RoutePlan* plan) const {
    HttpResponse response;
    response.status = status;
    response.status_written = true;
    for (const auto& [name, value] : middleware::CorsHeaders()) response.headers.push_back({name, value, {}});
    // The pointer comparison works only for a plan from this same dispatcher. Redirect plans have
    // no chain and not-found plans share one, so their errors are plain text; below 400 only the
    // CORS headers are set, with no body and no Location.
    if (plan != nullptr && plan->chain != nullptr && plan->chain != &not_found_chain_ && status >= 400) {
        response.headers.push_back({"Content-Type", "application/json", {}});
        // Written as the route's own handlers write their errors.
        HttpContext c(HttpRequest{}, Context());
        WriteErrorText(c, status, RefusalText(status, *plan));
        response.body = std::move(c.Response().body);
    } else if (status >= 400) {
        response.headers.push_back({"Content-Type", "text/plain; charset=utf-8", {}});
        response.body = fmt::format("{} {}", status, StatusText(status));
    }
    return response;
}

void Dispatcher::Add(RouteTable::Route route, std::vector<HttpContext::Handler> guards, HttpContext::Handler handler) {
    route.chain = ChainStart(route.method, route.pattern);
    for (auto& g : guards) route.chain.push_back(std::move(g));
    route.chain.push_back(std::move(handler));
    // With zero replaced here, a plan whose body_limit is 0 means that no route took the request.
    if (route.body_limit == 0) route.body_limit = kJsonBodyLimit;
    // The loop moved the elements out but left the vector's size alone, so this still tells
    // whether guards were given.
    route.guarded = !guards.empty();
    table_.Add(std::move(route));
}

// The route keeps the address of spec, which must therefore live as long as the dispatcher.
void Dispatcher::Add(const RouteSpec& spec, std::vector<HttpContext::Handler> guards, HttpContext::Handler handler) {
    Add(RouteTable::Route{.method = std::string(spec.method),
                          .pattern = std::string(spec.path),
                          .execution = spec.execution,
                          .body_limit = spec.body_limit,
                          .spec = &spec},
        std::move(guards), std::move(handler));
}

void Dispatcher::Add(std::string method, std::string pattern, std::vector<HttpContext::Handler> guards,
                     HttpContext::Handler handler, Execution execution, std::size_t body_limit) {
    Add(RouteTable::Route{.method = std::move(method),
                          .pattern = std::move(pattern),
                          .execution = execution,
                          .body_limit = body_limit},
        std::move(guards), std::move(handler));
}

std::vector<HttpContext::Handler> Dispatcher::ChainStart(std::string_view method, std::string_view pattern) const {
    std::vector<HttpContext::Handler> chain;
    chain.reserve(global_.size() + 3);
    if (metrics_ != nullptr) chain.push_back(metrics_->ForRoute(method, pattern));
    chain.insert(chain.end(), global_.begin(), global_.end());
    return chain;
}

void Dispatcher::SetNotFound(HttpContext::Handler handler) {
    not_found_chain_ = ChainStart({}, kUnmatchedRoute);
    not_found_chain_.push_back(std::move(handler));
}

RoutePlan Dispatcher::Resolve(std::string_view method, std::string_view path) const {
    RoutePlan plan;
    if (auto match = table_.Find(method, path)) {
        plan.chain = &match->route->chain;
        plan.params = std::move(match->params);
        plan.execution = match->route->execution;
        plan.body_limit = match->route->body_limit;
        plan.guarded = match->route->guarded;
        return plan;
    }
    if (path.size() > 1) {
        std::string other = path.back() == '/' ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
        if (table_.Find(method, other)) {
            plan.redirect_path = std::move(other);
            // A client may turn a redirected POST into a GET on 301, while 307 keeps method and
            // body: GET /docs/ goes to /docs with 301, POST /api/v1/auth/login/ to its slashless
            // path with 307.
            plan.redirect_status = method == "GET" ? 301 : 307;
            return plan;
        }
    }
    plan.chain = &not_found_chain_;
    return plan;
}

std::unique_ptr<Dispatcher> Router::Init() const {
    auto dispatcher = std::make_unique<Dispatcher>(std::vector<HttpContext::Handler>{
        middleware::JsonAPI(), middleware::CorrelationID(), middleware::Recover(), middleware::HTTPStatLogger(),
        middleware::PopulateContext(), middleware::CORS(), middleware::QueryText()});
    // Must precede SetNotFound and addAppRoutes: ChainStart reads the recorder as it builds, so a
    // chain built earlier would go unrecorded.
    dispatcher->RecordRoutes(handlers_.metrics);
    dispatcher->SetNotFound([](HttpContext& c) {
        c.SetStaticHeader("Content-Type", "text/plain");
        c.WriteStatus(404);
        c.Write(kNotFoundBody);
    });
    addAppRoutes(*dispatcher);
    return dispatcher;
}

void Router::addAppRoutes(Dispatcher& dispatcher) const {
    for (const RouteSpec& spec : AppRoutes()) {
        void* object = spec.handler.object(handlers_);
        // A skipped path is not reserved: with register_export null, GET
        // /api/v1/letters/outgoing/export can match the :id route instead.
        if (object == nullptr) continue;
        std::vector<HttpContext::Handler> guards;
        if (spec.guard.signed_in) {
            // Without the middleware a guarded route is left out rather than served unguarded.
            if (handlers_.auth_middleware == nullptr) continue;
            guards.push_back(handlers_.auth_middleware->RequireAuth());
            if (!spec.guard.permission.empty()) {
                guards.push_back(handlers_.auth_middleware->RequirePermissions({std::string(spec.guard.permission)}));
            }
        }
        // The lambda holds a bare pointer, so the handler objects must outlive the dispatcher.
        dispatcher.Add(spec, std::move(guards),
                       [object, call = spec.handler.call](HttpContext& c) { call(object, c); });
    }
}

}  // namespace kelvora
