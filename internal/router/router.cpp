#include "internal/router/router.hpp"

#include "internal/handler/api_docs_handler.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/service/file_service.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kNotFoundBody = "404 page not found";
}

void Dispatcher::Add(std::string method, std::string pattern, std::vector<HttpContext::Handler> guards,
                     HttpContext::Handler handler, Execution execution, std::size_t body_limit) {
    RouteTable::Route route;
    route.method = std::move(method);
    route.pattern = std::move(pattern);
    route.chain = ChainStart(route.method, route.pattern);
    for (auto& g : guards) route.chain.push_back(std::move(g));
    route.chain.push_back(std::move(handler));
    route.execution = execution;
    route.body_limit = body_limit != 0 ? body_limit : kJsonBodyLimit;
    route.guarded = !guards.empty();
    table_.Add(std::move(route));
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
        middleware::PopulateContext(), middleware::CORS()});
    dispatcher->RecordRoutes(handlers_.metrics);
    dispatcher->SetNotFound([](HttpContext& c) {
        c.SetStaticHeader("Content-Type", "text/plain");
        c.WriteStatus(404);
        c.Write(kNotFoundBody);
    });
    addAppRoutes(*dispatcher);
    return dispatcher;
}

void Router::addAppRoutes(Dispatcher& e) const {
    const RouterHandlers& h = handlers_;
    using Guards = std::vector<HttpContext::Handler>;
    auto op = [](auto* handler, void (std::remove_pointer_t<decltype(handler)>::*method)(HttpContext&)) {
        return [handler, method](HttpContext& c) { (handler->*method)(c); };
    };

    if (h.health != nullptr) e.Add("GET", "/health", {}, op(h.health, &HealthHandler::HealthCheck), Execution::kInline);
    // Outside the API: the reference page and the two files it loads, unauthenticated like /health.
    if (h.api_docs != nullptr) {
        e.Add("GET", "/docs", {}, op(h.api_docs, &ApiDocsHandler::Page));
        e.Add("GET", "/docs/openapi.yaml", {}, op(h.api_docs, &ApiDocsHandler::Document));
        e.Add("GET", "/docs/redoc.standalone.js", {}, op(h.api_docs, &ApiDocsHandler::Viewer));
    }
    if (h.ready != nullptr) e.Add("GET", "/ready", {}, op(h.ready, &ReadyHandler::ReadyCheck));

    const std::string v1 = "/api/v1";
    if (h.auth != nullptr) {
        e.Add("POST", v1 + "/auth/login", {}, op(h.auth, &AuthHandler::Login));
        e.Add("POST", v1 + "/auth/refresh", {}, op(h.auth, &AuthHandler::RefreshToken));
        e.Add("GET", v1 + "/auth/profile", {}, op(h.auth, &AuthHandler::GetProfile));
    }
    if (h.auth_middleware == nullptr) return;
    AuthMiddleware& guard = *h.auth_middleware;
    auto auth = [&guard]() { return Guards{guard.RequireAuth()}; };

    if (h.user != nullptr) {
        const std::string g = v1 + "/users";
        e.Add("GET", g, {guard.RequireAuth(), guard.RequirePermissions({"user.read"})},
              op(h.user, &UserHandler::ListUsers));
        e.Add("GET", g + "/profile", auth(), op(h.user, &UserHandler::GetProfile));
        e.Add("PUT", g + "/profile", auth(), op(h.user, &UserHandler::UpdateProfile));
        e.Add("PUT", g + "/:id/password", auth(), op(h.user, &UserHandler::ChangePassword));
        e.Add("GET", g + "/titles", auth(), op(h.user, &UserHandler::ListTitles));
        e.Add("GET", g + "/mention", auth(), op(h.user, &UserHandler::GetActiveUsersForMention));
    }
    if (h.file != nullptr) {
        // The file's own limit plus room for the form around it; the handler answers a file over its limit.
        // The object store's client blocks its thread, so uploads run on the worker pool.
        constexpr std::size_t kFormOverhead = 1u << 20;
        e.Add("POST", v1 + "/users/profile/avatar", auth(), op(h.file, &FileHandler::UploadProfileAvatar),
              Execution::kWorker, kAvatarLimit + kFormOverhead);
        e.Add("POST", v1 + "/files/documents", auth(), op(h.file, &FileHandler::UploadDocument), Execution::kWorker,
              kDocumentLimit + kFormOverhead);
    }
    if (h.rbac != nullptr) {
        const std::string g = v1 + "/rbac";
        // Changing roles and permissions is itself a permission, or anyone could grant themselves any.
        auto manage = [&guard]() { return Guards{guard.RequireAuth(), guard.RequirePermissions({"rbac.manage"})}; };
        e.Add("GET", g + "/permissions", auth(), op(h.rbac, &RBACHandler::ListPermissions));
        e.Add("POST", g + "/permissions", manage(), op(h.rbac, &RBACHandler::CreatePermission));
        e.Add("PUT", g + "/permissions/:id", manage(), op(h.rbac, &RBACHandler::UpdatePermission));
        e.Add("DELETE", g + "/permissions/:id", manage(), op(h.rbac, &RBACHandler::DeletePermission));
        e.Add("GET", g + "/roles", auth(), op(h.rbac, &RBACHandler::ListRoles));
        e.Add("POST", g + "/roles", manage(), op(h.rbac, &RBACHandler::CreateRole));
        e.Add("PUT", g + "/roles/:id", manage(), op(h.rbac, &RBACHandler::UpdateRole));
        e.Add("DELETE", g + "/roles/:id", manage(), op(h.rbac, &RBACHandler::DeleteRole));
    }
    if (h.master != nullptr) {
        const std::string g = v1 + "/master";
        MasterHandler* m = h.master;
        e.Add("GET", g + "/labels", auth(), op(m, &MasterHandler::ListLabels));
        e.Add("POST", g + "/labels", auth(), op(m, &MasterHandler::CreateLabel));
        e.Add("PUT", g + "/labels/:id", auth(), op(m, &MasterHandler::UpdateLabel));
        e.Add("DELETE", g + "/labels/:id", auth(), op(m, &MasterHandler::DeleteLabel));
        e.Add("GET", g + "/priorities", auth(), op(m, &MasterHandler::ListPriorities));
        e.Add("POST", g + "/priorities", auth(), op(m, &MasterHandler::CreatePriority));
        e.Add("PUT", g + "/priorities/:id", auth(), op(m, &MasterHandler::UpdatePriority));
        e.Add("DELETE", g + "/priorities/:id", auth(), op(m, &MasterHandler::DeletePriority));
        e.Add("GET", g + "/institutions", auth(), op(m, &MasterHandler::ListInstitutions));
        e.Add("POST", g + "/institutions", auth(), op(m, &MasterHandler::CreateInstitution));
        e.Add("PUT", g + "/institutions/:id", auth(), op(m, &MasterHandler::UpdateInstitution));
        e.Add("DELETE", g + "/institutions/:id", auth(), op(m, &MasterHandler::DeleteInstitution));
        e.Add("GET", g + "/disposition-actions", auth(), op(m, &MasterHandler::ListDispositionActions));
        e.Add("POST", g + "/disposition-actions", auth(), op(m, &MasterHandler::CreateDispositionAction));
        e.Add("PUT", g + "/disposition-actions/:id", auth(), op(m, &MasterHandler::UpdateDispositionAction));
        e.Add("DELETE", g + "/disposition-actions/:id", auth(), op(m, &MasterHandler::DeleteDispositionAction));
    }
    if (h.letter != nullptr) {
        const std::string g = v1 + "/letters";
        LetterHandler* l = h.letter;
        // Registration holds the numbering lock across its statements: on a worker each reply wakes the
        // thread that waits for it, while a fiber would also wait for its socket thread's other work.
        e.Add("POST", g + "/incoming", auth(), op(l, &LetterHandler::CreateIncomingLetter), Execution::kWorker);
        e.Add("GET", g + "/incoming/:id", auth(), op(l, &LetterHandler::GetIncomingLetter));
        e.Add("GET", g + "/incoming", auth(), op(l, &LetterHandler::ListIncomingLetters));
        e.Add("PUT", g + "/incoming/:id", auth(), op(l, &LetterHandler::UpdateIncomingLetter));
        e.Add("DELETE", g + "/incoming/:id", auth(), op(l, &LetterHandler::DeleteIncomingLetter));
        e.Add("POST", g + "/dispositions/:letter_id", auth(), op(l, &LetterHandler::CreateDispositions));
        e.Add("GET", g + "/dispositions/:letter_id", auth(), op(l, &LetterHandler::GetEnhancedDispositionsByLetter));
        e.Add("POST", g + "/discussions/:letter_id", auth(), op(l, &LetterHandler::CreateDiscussion));
        e.Add("PUT", g + "/discussions/:letter_id/:discussion_id", auth(), op(l, &LetterHandler::UpdateDiscussion));
    }
    if (h.letter_inbox != nullptr) {
        // Fixed segments only beside the letter routes' parameters, so none shadows another.
        const std::string g = v1 + "/letters";
        LetterInboxHandler* i = h.letter_inbox;
        e.Add("GET", g + "/inbox", auth(), op(i, &LetterInboxHandler::ListInbox));
        e.Add("GET", g + "/inbox/summary", auth(), op(i, &LetterInboxHandler::InboxSummary));
        e.Add("POST", g + "/incoming/:id/read", auth(), op(i, &LetterInboxHandler::MarkRead));
        e.Add("POST", g + "/incoming/:id/complete", auth(), op(i, &LetterInboxHandler::MarkCompleted));
        e.Add("POST", g + "/incoming/:id/reopen", auth(), op(i, &LetterInboxHandler::Reopen));
        e.Add("GET", g + "/disposition-inbox", auth(), op(i, &LetterInboxHandler::ListDispositionInbox));
        e.Add("POST", g + "/disposition-inbox/:disposition_id/read", auth(),
              op(i, &LetterInboxHandler::MarkDispositionRead));
    }
    if (h.letter_outgoing != nullptr) {
        const std::string g = v1 + "/letters/outgoing";
        LetterOutgoingHandler* o = h.letter_outgoing;
        e.Add("POST", g, auth(), op(o, &LetterOutgoingHandler::Create));
        e.Add("GET", g, auth(), op(o, &LetterOutgoingHandler::List));
        e.Add("GET", g + "/:id", auth(), op(o, &LetterOutgoingHandler::Get));
        e.Add("PUT", g + "/:id", auth(), op(o, &LetterOutgoingHandler::Update));
        e.Add("DELETE", g + "/:id", auth(), op(o, &LetterOutgoingHandler::Delete));
        // Approval holds the numbering lock across its statements, as registration does.
        e.Add("POST", g + "/:id/approve", {guard.RequireAuth(), guard.RequirePermissions({"letter.outgoing.approve"})},
              op(o, &LetterOutgoingHandler::Approve), Execution::kWorker);
        e.Add("POST", g + "/:id/send", auth(), op(o, &LetterOutgoingHandler::Send));
        e.Add("POST", g + "/:id/cancel", auth(), op(o, &LetterOutgoingHandler::Cancel));
        e.Add("GET", g + "/:id/activity", auth(), op(o, &LetterOutgoingHandler::Activity));
        e.Add("GET", v1 + "/letters/incoming/:id/replies", auth(), op(o, &LetterOutgoingHandler::IncomingReplies));
    }
    if (h.case_file != nullptr) {
        const std::string g = v1 + "/case-files";
        CaseFileHandler* f = h.case_file;
        auto manage = [&guard]() {
            return Guards{guard.RequireAuth(), guard.RequirePermissions({"case_file.manage"})};
        };
        e.Add("POST", g, manage(), op(f, &CaseFileHandler::Create));
        e.Add("GET", g, auth(), op(f, &CaseFileHandler::List));
        e.Add("GET", g + "/:id", auth(), op(f, &CaseFileHandler::Get));
        e.Add("PUT", g + "/:id", manage(), op(f, &CaseFileHandler::Update));
        e.Add("POST", g + "/:id/close", manage(), op(f, &CaseFileHandler::Close));
        e.Add("POST", g + "/:id/reopen", manage(), op(f, &CaseFileHandler::Reopen));
        e.Add("POST", g + "/:id/letters", manage(), op(f, &CaseFileHandler::AddLetter));
        e.Add("DELETE", g + "/:id/letters/:kind/:letter_id", manage(), op(f, &CaseFileHandler::RemoveLetter));
        e.Add("GET", g + "/:id/letters", auth(), op(f, &CaseFileHandler::Letters));
        e.Add("GET", v1 + "/letters/incoming/:id/case-files", auth(), op(f, &CaseFileHandler::OfIncomingLetter));
        e.Add("GET", v1 + "/letters/outgoing/:id/case-files", auth(), op(f, &CaseFileHandler::OfOutgoingLetter));
    }
    if (h.disposition_route != nullptr) {
        const std::string g = v1 + "/disposition-routes";
        DispositionRouteHandler* d = h.disposition_route;
        e.Add("POST", g, auth(), op(d, &DispositionRouteHandler::Create));
        e.Add("GET", g + "/:id", auth(), op(d, &DispositionRouteHandler::Get));
        e.Add("PUT", g + "/:id", auth(), op(d, &DispositionRouteHandler::Update));
        e.Add("GET", g + "/department", auth(), op(d, &DispositionRouteHandler::ListByFromDept));
        e.Add("PUT", g + "/:id/active", auth(), op(d, &DispositionRouteHandler::SetActive));
    }
    if (h.vote_event != nullptr) {
        const std::string g = v1 + "/vote-events";
        VoteEventHandler* v = h.vote_event;
        e.Add("POST", g, auth(), op(v, &VoteEventHandler::CreateVoteEvent));
        e.Add("GET", g, auth(), op(v, &VoteEventHandler::ListVoteEvents));
        e.Add("GET", g + "/active", auth(), op(v, &VoteEventHandler::GetActiveEvents));
        e.Add("GET", g + "/:id", auth(), op(v, &VoteEventHandler::GetVoteEvent));
        e.Add("PUT", g + "/:id", auth(), op(v, &VoteEventHandler::UpdateVoteEvent));
        e.Add("DELETE", g + "/:id", auth(), op(v, &VoteEventHandler::DeleteVoteEvent));
        e.Add("GET", g + "/:id/results", auth(), op(v, &VoteEventHandler::GetVoteResults));
        e.Add("GET", g + "/:id/vote-status", auth(), op(v, &VoteEventHandler::CheckVoteStatus));
        e.Add("POST", v1 + "/candidates", auth(), op(v, &VoteEventHandler::CreateCandidate));
        e.Add("POST", v1 + "/votes", auth(), op(v, &VoteEventHandler::SubmitVote));
    }
}

}  // namespace kelvora
