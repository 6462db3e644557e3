#include "internal/handler/letter_inbox_handler.hpp"

#include <algorithm>
#include <iterator>

#include "internal/handler/letter_query.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

namespace {

// The one place where the inbox routes turn a failure into a status. Only the inbox processor's
// refusals carry these kinds; everything else is 500 with its text, as in the rest of the letter family.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kNotFound, 404},
    {ErrorKind::kForbidden, 403},
    {std::nullopt, 500},
};

template <class T>
void Answer(HttpContext& c, const Result<T>& result) {
    auto ok = [&c](const T& value) { resource::Ok(c, value.ToJson()); };
    resource::Answer(c, result, ok, kStatuses);
}

// A parameter from a fixed set of words; absent or empty gives the default, anything else answers 400.
template <std::size_t N>
std::optional<std::string> Choice(HttpContext& c, std::string_view name, const std::string_view (&allowed)[N],
                                  std::string_view fallback) {
    auto value = c.NonEmptyQuery(name);
    if (!value) return std::string(fallback);
    if (std::find(std::begin(allowed), std::end(allowed), *value) == std::end(allowed)) {
        WriteErrorText(c, 400, "invalid " + std::string(name));
        return std::nullopt;
    }
    return value;
}

constexpr std::string_view kBooleans[] = {"true", "false"};

}  // namespace

void LetterInboxHandlerImpl::ListInbox(HttpContext& c) {
    ListInboxRequest request;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    request.Query = c.NonEmptyQuery("q");
    auto state = Choice(c, "state", kInboxStates, "open");
    if (!state) return;
    request.State = std::move(*state);
    auto overdue = Choice(c, "overdue", kBooleans, "false");
    if (!overdue) return;
    request.Overdue = *overdue == "true";
    if (!letter_query::Cursor(c, request.ByCursor, request.After)) return;
    Answer(c, service_.ListInbox(c.Ctx(), request));
}

void LetterInboxHandlerImpl::InboxSummary(HttpContext& c) { Answer(c, service_.InboxSummary(c.Ctx())); }

void LetterInboxHandlerImpl::ChangeReceipt(HttpContext& c, ReceiptAction action) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    Answer(c, service_.ChangeReceipt(c.Ctx(), *id, action));
}

void LetterInboxHandlerImpl::MarkRead(HttpContext& c) { ChangeReceipt(c, ReceiptAction::kRead); }
void LetterInboxHandlerImpl::MarkCompleted(HttpContext& c) { ChangeReceipt(c, ReceiptAction::kComplete); }
void LetterInboxHandlerImpl::Reopen(HttpContext& c) { ChangeReceipt(c, ReceiptAction::kReopen); }

void LetterInboxHandlerImpl::ListDispositionInbox(HttpContext& c) {
    ListDispositionInboxRequest request;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    auto state = Choice(c, "state", kDispositionInboxStates, "all");
    if (!state) return;
    request.State = std::move(*state);
    if (!letter_query::Cursor(c, request.ByCursor, request.After)) return;
    Answer(c, service_.ListDispositionInbox(c.Ctx(), request));
}

void LetterInboxHandlerImpl::MarkDispositionRead(HttpContext& c) {
    auto id = resource::PathId(c, "disposition_id", "invalid disposition_id");
    if (!id) return;
    Answer(c, service_.MarkDispositionRead(c.Ctx(), *id));
}

}  // namespace kelvora
