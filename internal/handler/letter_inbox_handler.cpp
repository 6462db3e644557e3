/*
 * Serves the caller's inbox, its summary, receipt changes and the disposition inbox. The list
 * routes build a request from the query and stop at the first parameter that is refused; the three
 * receipt routes meet in ChangeReceipt. Results end in the local Answer, which serialises the
 * value or maps the error through kStatuses.
 */
#include "internal/handler/letter_inbox_handler.hpp"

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

// Every success here is a plain Ok with the value's JSON, so T needs a ToJson method and the
// routes pass no callback.
template <class T>
void Answer(HttpContext& c, const Result<T>& result) {
    auto ok = [&c](const T& value) { resource::Ok(c, value.ToJson()); };
    resource::Answer(c, result, ok, kStatuses);
}

constexpr std::string_view kBooleans[] = {"true", "false"};

}  // namespace

void LetterInboxHandlerImpl::ListInbox(HttpContext& c) {
    ListInboxRequest request;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    request.Query = c.NonEmptyQuery("q");
    auto state = letter_query::Choice(c, "state", kInboxStates, "open");
    if (!state) return;
    request.State = std::move(*state);
    // Words are matched exactly: "overdue=true" gives true, an absent or empty value gives false,
    // and "overdue=1" or "overdue=TRUE" is answered 400 rather than read as false.
    auto overdue = letter_query::Choice(c, "overdue", kBooleans, "false");
    if (!overdue) return;
    request.Overdue = *overdue == "true";
    // Read last, after state and overdue, so an error in either of those is reported before one in
    // the cursor.
    if (!letter_query::Cursor(c, request.ByCursor, request.After)) return;
    Answer(c, service_.ListInbox(c.Ctx(), request));
}

void LetterInboxHandlerImpl::InboxSummary(HttpContext& c) { Answer(c, service_.InboxSummary(c.Ctx())); }

// The action comes from the route, never from the request, so the path id is the only input a
// client controls.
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
    auto state = letter_query::Choice(c, "state", kDispositionInboxStates, "all");
    if (!state) return;
    // Choice returned an owned string, so it can be moved into the request.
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
