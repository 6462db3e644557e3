#include "internal/handler/search_handler.hpp"

#include "internal/handler/letter_query.hpp"
#include "internal/handler/register_statuses.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kKinds[] = {"incoming", "outgoing", "all"};

}  // namespace

void SearchHandlerImpl::Search(HttpContext& c) {
    SearchRequest request;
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

}  // namespace kelvora
