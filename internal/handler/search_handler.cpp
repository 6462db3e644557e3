/*
 * Reads search input from the query, path or body, calls the search or attachment text service,
 * and answers through AnswerRegister, so failures follow the register status table. Each reader
 * that finds bad input answers the request itself, and the method then returns without calling a
 * service.
 */
#include "internal/handler/search_handler.hpp"

#include "internal/handler/letter_query.hpp"
#include "internal/handler/register_statuses.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kKinds[] = {"incoming", "outgoing", "all"};

}  // namespace

void SearchHandlerImpl::Search(HttpContext& c) {
    SearchRequest request;
    // A missing or empty q is not refused here; the service receives an empty string.
    request.Query = c.NonEmptyQuery("q").value_or("");
    auto kind = letter_query::Choice(c, "kind", kKinds, "all");
    if (!kind) return;
    request.Kind = std::move(*kind);
    request.Status = c.NonEmptyQuery("status");
    if (!letter_query::TimeParam(c, "from", request.From)) return;
    if (!letter_query::TimeParam(c, "to", request.To)) return;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    AnswerRegister(c, service_.Search(c.Ctx(), request));
}

void SearchHandlerImpl::Similar(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.SimilarTo(c.Ctx(), *id));
}

void SearchHandlerImpl::IncomingAttachmentText(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // The separate message tells the client which of the two path ids was bad.
    auto attachment_id = resource::PathId(c, "attachment_id", "invalid attachment_id");
    if (!attachment_id) return;
    AnswerRegister(c, texts_.IncomingText(c.Ctx(), *id, *attachment_id));
}

void SearchHandlerImpl::SimilarToDraft(HttpContext& c) {
    auto draft = resource::Body<CreateIncomingLetterRequest>(c);
    if (!draft) return;
    AnswerRegister(c, service_.SimilarToDraft(c.Ctx(), *draft));
}

}  // namespace kelvora
