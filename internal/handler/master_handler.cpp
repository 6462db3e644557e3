/*
 * Answers list, create, update and delete requests for labels, priorities, institutions and
 * disposition actions, each through a single call to a resource:: template. The template gets the
 * HTTP context and a lambda, and the lambda passes the request context, plus any id or decoded
 * request it is given, to the matching method of service_. What the service returns goes straight
 * back to the template, so nothing here inspects a result, logs or writes an answer itself.
 */
#include "internal/handler/master_handler.hpp"

#include "internal/http/response.hpp"

namespace kelvora {

// ---- Labels ----

void MasterHandlerImpl::ListLabels(HttpContext& c) {
    resource::List(c, [&] { return service_.ListLabels(c.Ctx()); });
}
void MasterHandlerImpl::CreateLabel(HttpContext& c) {
    // The request type has to be named: the lambda takes const auto&, so nothing in it could tell
    // the template which type to use.
    resource::Create<CreateLabelRequest>(c, [&](const auto& req) { return service_.CreateLabel(c.Ctx(), req); });
}
void MasterHandlerImpl::UpdateLabel(HttpContext& c) {
    // The id comes first and the request second, both from the template; the lambda adds only the
    // request context in front.
    resource::Update<UpdateLabelRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdateLabel(c.Ctx(), id, req); });
}
void MasterHandlerImpl::DeleteLabel(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeleteLabel(c.Ctx(), id); });
}

// ---- Priorities ----

void MasterHandlerImpl::ListPriorities(HttpContext& c) {
    resource::List(c, [&] { return service_.ListPriorities(c.Ctx()); });
}
void MasterHandlerImpl::CreatePriority(HttpContext& c) {
    resource::Create<CreatePriorityRequest>(c, [&](const auto& req) { return service_.CreatePriority(c.Ctx(), req); });
}
void MasterHandlerImpl::UpdatePriority(HttpContext& c) {
    resource::Update<UpdatePriorityRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdatePriority(c.Ctx(), id, req); });
}
void MasterHandlerImpl::DeletePriority(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeletePriority(c.Ctx(), id); });
}

// ---- Institutions ----

void MasterHandlerImpl::ListInstitutions(HttpContext& c) {
    resource::List(c, [&] { return service_.ListInstitutions(c.Ctx()); });
}
void MasterHandlerImpl::CreateInstitution(HttpContext& c) {
    // Keep the request type and the service method in step. The generic lambda accepts any type,
    // so a mismatch surfaces only at the service call inside it.
    resource::Create<CreateInstitutionRequest>(
        c, [&](const auto& req) { return service_.CreateInstitution(c.Ctx(), req); });
}
void MasterHandlerImpl::UpdateInstitution(HttpContext& c) {
    resource::Update<UpdateInstitutionRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdateInstitution(c.Ctx(), id, req); });
}
void MasterHandlerImpl::DeleteInstitution(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeleteInstitution(c.Ctx(), id); });
}

// ---- Disposition actions ----

void MasterHandlerImpl::ListDispositionActions(HttpContext& c) {
    resource::List(c, [&] { return service_.ListDispositionActions(c.Ctx()); });
}
void MasterHandlerImpl::CreateDispositionAction(HttpContext& c) {
    resource::Create<CreateDispositionActionRequest>(
        c, [&](const auto& req) { return service_.CreateDispositionAction(c.Ctx(), req); });
}
void MasterHandlerImpl::UpdateDispositionAction(HttpContext& c) {
    resource::Update<UpdateDispositionActionRequest>(
        c, [&](const Uuid& id, const auto& req) { return service_.UpdateDispositionAction(c.Ctx(), id, req); });
}
void MasterHandlerImpl::DeleteDispositionAction(HttpContext& c) {
    resource::Delete(c, [&](const Uuid& id) { return service_.DeleteDispositionAction(c.Ctx(), id); });
}

}  // namespace kelvora
