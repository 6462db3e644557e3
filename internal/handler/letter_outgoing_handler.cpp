/*
 * Serves the outgoing register: a route reads its path id, then its body or filters, and hands
 * them to the service. AnswerRegister writes the results; Delete, which has no value to return,
 * uses kRegisterStatuses directly. An input that cannot be read ends the route before the service
 * is called.
 */
#include "internal/handler/letter_outgoing_handler.hpp"

#include "internal/handler/letter_query.hpp"
#include "internal/handler/register_statuses.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

void LetterOutgoingHandlerImpl::Create(HttpContext& c) {
    auto request = resource::Body<CreateOutgoingLetterRequest>(c);
    if (!request) return;
    // Creation passes 201 explicitly; the other routes leave the success status to
    // AnswerRegister's default.
    AnswerRegister(c, service_.Create(c.Ctx(), *request), 201);
}

void LetterOutgoingHandlerImpl::List(HttpContext& c) {
    ListOutgoingLettersRequest request;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    // False means a 400 has been written, so nothing more may be sent. Unlike the incoming list,
    // this one reads no cursor and goes by page and limit alone.
    if (!letter_query::OutgoingFilters(c, request)) return;
    AnswerRegister(c, service_.List(c.Ctx(), request));
}

void LetterOutgoingHandlerImpl::Get(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Get(c.Ctx(), *id));
}

void LetterOutgoingHandlerImpl::Update(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<UpdateOutgoingLetterRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.Update(c.Ctx(), *id, *request));
}

void LetterOutgoingHandlerImpl::Delete(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // The Status lives only for this if statement, long enough for its error to be written.
    if (Status done = service_.Delete(c.Ctx(), *id); !done) {
        WriteFailure(c, done.error(), kRegisterStatuses);
        return;
    }
    resource::Deleted(c);
}

void LetterOutgoingHandlerImpl::Approve(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Approve(c.Ctx(), *id));
}

void LetterOutgoingHandlerImpl::Send(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // The id is read first, so a malformed id is reported even when the body is also wrong.
    auto request = resource::Body<SendOutgoingLetterRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.Send(c.Ctx(), *id, *request));
}

void LetterOutgoingHandlerImpl::Cancel(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<CancelOutgoingLetterRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.Cancel(c.Ctx(), *id, *request));
}

void LetterOutgoingHandlerImpl::Activity(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Activity(c.Ctx(), *id));
}

void LetterOutgoingHandlerImpl::IncomingReplies(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Replies(c.Ctx(), *id));
}

}  // namespace kelvora
