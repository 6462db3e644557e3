/*
 * Turns the letter routes into service calls: each method reads its path ids, then its body or
 * query, calls the service and passes the result to Answer. The first input that cannot be read
 * ends the method before the service is called. Those early returns write nothing themselves, so
 * they depend on the helper that failed having already answered. Service failures share kStatuses,
 * which keeps the status of a given error kind the same on every route.
 */
#include "internal/handler/letter_handler.hpp"

#include "internal/handler/letter_query.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

namespace {

// The one place where the letter family turns a failure into a status: an edit by someone other
// than the author is 403, everything else the operation reports is 500 with its text.
constexpr ErrorStatus kStatuses[] = {{ErrorKind::kForbidden, 403, "forbidden"}, {std::nullopt, 500}};

// Adds this family's status table to resource::Answer, so that a route cannot pick another one by
// mistake. The callback takes the value itself, not the Result, and decides between the Ok and
// Created answers.
template <class T, class OnSuccess>
void Answer(HttpContext& c, const Result<T>& result, OnSuccess&& ok) {
    resource::Answer(c, result, std::forward<OnSuccess>(ok), kStatuses);
}

}  // namespace

void LetterHandlerImpl::CreateIncomingLetter(HttpContext& c) {
    auto request = resource::Body<CreateIncomingLetterRequest>(c);
    if (!request) return;
    Answer(c, service_.CreateIncomingLetter(c.Ctx(), *request),
           [&](const IncomingLetterResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::GetIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    Answer(c, service_.GetIncomingLetterByID(c.Ctx(), *id),
           [&](const IncomingLetterResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::VerifyIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    Answer(c, service_.VerifyIncomingLetter(c.Ctx(), *id),
           [&](const LetterVerificationResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::ListIncomingLetters(HttpContext& c) {
    ListIncomingLettersRequest request;
    // Neither number can refuse the request: "page=abc" becomes 0 and goes on to the service, and
    // an absent page becomes 1.
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    // Filters come before the cursor and each writes its own 400, so returning at once keeps the
    // answer single. With both due_before and cursor malformed, the client sees only "invalid
    // due_before".
    if (!letter_query::IncomingFilters(c, request)) return;
    if (!letter_query::Cursor(c, request.ByCursor, request.After)) return;
    Answer(c, service_.ListIncomingLetters(c.Ctx(), request),
           [&](const ListIncomingLettersResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::UpdateIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<UpdateIncomingLetterRequest>(c);
    if (!request) return;
    Answer(c, service_.UpdateIncomingLetter(c.Ctx(), *id, *request),
           [&](const IncomingLetterResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::DeleteIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // A Status carries no value to serialise, so this route does not use Answer and applies the
    // same table by hand.
    if (Status done = service_.SoftDeleteIncomingLetter(c.Ctx(), *id); !done) {
        WriteFailure(c, done.error(), kStatuses);
        return;
    }
    resource::Deleted(c);
}

void LetterHandlerImpl::CreateDispositions(HttpContext& c) {
    // The path's letter id is not read: the body names the letter.
    auto request = resource::Body<CreateLetterDispositionRequest>(c);
    // The body is checked before the caller, so a request failing on both counts is answered for
    // its body.
    if (!request) return;
    auto caller = CallerOf(c.Ctx());
    // The lookup error is wrapped in a failed Result to go through the same table as service
    // errors. The callback is empty because a failed Result has no value to give it.
    if (!caller) return Answer(c, Result<ListDispositionsResponse>(Fail(caller.error())), [](const auto&) {});
    // Overwrites whatever department the body may have supplied, so a client cannot send
    // dispositions in another department's name. It has to stay before the service call.
    request->FromDepartment = (*caller)->DepartmentID;
    Answer(c, service_.CreateDispositions(c.Ctx(), *request),
           [&](const ListDispositionsResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::GetEnhancedDispositionsByLetter(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    Answer(c, service_.GetEnhancedDispositionsByLetter(c.Ctx(), *letter_id),
           [&](const ListEnhancedDispositionsResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::CreateDiscussion(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    auto request = resource::Body<CreateLetterDiscussionRequest>(c);
    if (!request) return;
    Answer(c, service_.CreateDiscussion(c.Ctx(), *letter_id, *request),
           [&](const LetterDiscussionResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::UpdateDiscussion(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    // Ids are read in path order, so when both are malformed the answer names letter_id.
    auto discussion_id = resource::PathId(c, "discussion_id", "invalid discussion_id");
    if (!discussion_id) return;
    auto request = resource::Body<UpdateLetterDiscussionRequest>(c);
    if (!request) return;
    Answer(c, service_.UpdateDiscussion(c.Ctx(), *letter_id, *discussion_id, *request),
           [&](const LetterDiscussionResponse& r) { resource::Ok(c, r.ToJson()); });
}

}  // namespace kelvora
