/*
 * Serves the calling user's inbox: pages of letters and dispositions, the counts over them, and
 * the changes to a letter's receipt or a disposition's read time. Each processor method takes the
 * user from the context through CallerOf and fails if that fails. The listings fetch one page,
 * have the related data filled in and join the two again by index. The changes run in a
 * transaction that first checks that the target exists and concerns the caller, then writes, and
 * logs only when the write changed something.
 */
#include "internal/processor/letter_inbox_processor.hpp"

#include "internal/appcontext/context_info.hpp"
#include "internal/processor/letter_page.hpp"
#include "internal/transformer/letter_inbox_transformer.hpp"
#include "internal/transformer/letter_transformer.hpp"

namespace kelvora {

namespace {

// The reopen case leaves the switch for the last return, which also gives a value outside the
// listed cases a result.
std::string_view ActionType(ReceiptAction action) {
    switch (action) {
        case ReceiptAction::kRead:
            return activity::kReceiptRead;
        case ReceiptAction::kComplete:
            return activity::kReceiptCompleted;
        case ReceiptAction::kReopen:
            break;
    }
    return activity::kReceiptReopened;
}

}  // namespace

Result<ListInboxResponse> LetterInboxProcessorImpl::ListInbox(const Context& ctx,
                                                              const ListInboxRequest& request) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    InboxFilter filter;
    filter.UserID = (*caller)->UserID;
    filter.State = request.State;
    filter.OverdueOnly = request.Overdue;
    // An empty search text counts as no search, so the filter's Query stays unset.
    if (request.Query && !request.Query->empty()) filter.Query = request.Query;
    filter.Now = Now();
    filter.Paging = {limit, PageOffset(page, limit), request.ByCursor, request.After};
    auto found = deps_.inbox.ListInbox(ctx, filter);
    if (!found) return Fail(found.error());

    std::vector<LetterIncoming> letters;
    letters.reserve(found->Letters.size());
    // Copied, not moved: the items stay whole for the loop that pairs them again by index.
    for (const auto& item : found->Letters) letters.push_back(item.Letter);
    std::vector<IncomingLetterResponse> assembled = AssembleLetterPage(ctx, letters, deps_.references);

    ListInboxResponse out;
    out.Letters.reserve(assembled.size());
    for (std::size_t i = 0; i < assembled.size(); ++i) {
        // Relies on AssembleLetterPage returning the letters in the order given and no more of
        // them than it got; otherwise a receipt would land on the wrong letter or the index would
        // run past the page.
        const InboxLetter& item = found->Letters[i];
        out.Letters.push_back({std::move(assembled[i]), ReceiptToContract(item.Receipt), item.Overdue});
    }
    out.Pagination = PaginationResponse::Make(found->Total, page, limit);
    if (found->Next) out.Pagination.NextCursor = EncodeListCursor(*found->Next);
    return out;
}

Result<InboxSummaryResponse> LetterInboxProcessorImpl::InboxSummary(const Context& ctx) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    auto counts = deps_.inbox.Counts(ctx, (*caller)->UserID, Now());
    if (!counts) return Fail(counts.error());
    // Filled by position, so the order of these counts has to follow the field order of
    // InboxSummaryResponse.
    return InboxSummaryResponse{counts->Unread, counts->Open, counts->Overdue, counts->DispositionsUnread};
}

// Repeating an action that changes no row succeeds: nothing is logged or published, and the
// receipt as it stands is returned.
Result<ReceiptResponse> LetterInboxProcessorImpl::ChangeReceipt(const Context& ctx, const Uuid& letter_id,
                                                                ReceiptAction action) const {
    LetterReceipt receipt;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        const Uuid user = (*caller)->UserID;
        auto target = deps_.inbox.FindReceiptTarget(tx, letter_id, user);
        if (!target) return Fail(target.error());
        // Existence is tested before membership, so an unknown letter gives not found and a known
        // one that the caller is no recipient of gives forbidden.
        if (!target->LetterFound) return Fail(Error(ErrorKind::kNotFound, "letter not found"));
        if (!target->Recipient) return Fail(Error(ErrorKind::kForbidden, "not a recipient of this letter"));

        Result<std::vector<ReceiptChange>> changed;
        switch (action) {
            case ReceiptAction::kRead:
                changed = deps_.inbox.MarkRead(tx, letter_id, user, Now());
                break;
            case ReceiptAction::kComplete:
                changed = deps_.inbox.MarkCompleted(tx, letter_id, user, Now());
                break;
            case ReceiptAction::kReopen:
                changed = deps_.inbox.Reopen(tx, letter_id, user);
                break;
        }
        if (!changed) return Fail(changed.error());

        // The caller's rows of one letter are one receipt: one log row for the change, on the first row.
        if (!changed->empty()) {
            // If the change touches rows A and B of the caller, in that order, the log row has A
            // as its target with A's old and new status, and recipient_ids lists both.
            const ReceiptChange& first = changed->front();
            json::array rows;
            for (const auto& c : *changed) rows.push_back(json::value(UuidText(c.RecipientID)));
            if (auto s = deps_.activity.Log(tx, {.ActionType = ActionType(action),
                                                 .LetterID = letter_id,
                                                 .ActorUserID = user,
                                                 .TargetType = std::string(activity::kTargetRecipient),
                                                 .TargetID = first.RecipientID,
                                                 .FromStatus = first.FromStatus,
                                                 .ToStatus = first.ToStatus,
                                                 .Details = {{"recipient_ids", std::move(rows)}}});
                !s) {
                return s;
            }
        }
        // Read through the same transaction after the write, so the answer and the event carry the
        // state the change left.
        auto now_held = deps_.inbox.GetReceipt(tx, letter_id, user);
        if (!now_held) return Fail(now_held.error());
        receipt = std::move(*now_held);
        // The caller's other devices follow the change.
        if (changed->empty()) return {};
        json::object data;
        data.emplace("status", receipt.Status);
        data.emplace("read_at", TimeJson(receipt.ReadAt));
        data.emplace("completed_at", TimeJson(receipt.CompletedAt));
        // The result of Publish is the callback's result, so a failed publish fails the whole
        // call; the audience is the caller alone.
        return deps_.events.Publish(tx, {.Type = std::string(event_type::kReceiptChanged),
                                         .ActorUserID = user,
                                         .LetterID = letter_id,
                                         .Data = std::move(data),
                                         .Audience = {.Users = {user}}});
    });
    // The receipt was filled inside the callback, before the transaction ended, so it is used only
    // after this check.
    if (!done) return Fail(done.error());
    return ReceiptToContract(receipt);
}

Result<ListDispositionInboxResponse> LetterInboxProcessorImpl::ListDispositionInbox(
    const Context& ctx, const ListDispositionInboxRequest& request) const {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    // Only the exact state "unread" sets the flag; any other value passes false.
    auto found = deps_.inbox.ListDispositions(ctx, (*caller)->UserID, request.State == "unread",
                                              {limit, PageOffset(page, limit), request.ByCursor, request.After});
    if (!found) return Fail(found.error());

    std::vector<LetterIncomingDisposition> dispositions;
    dispositions.reserve(found->Items.size());
    // Moves out the disposition alone; the item's Letter stays in place and is read by the last
    // loop under the same index.
    for (auto& item : found->Items) dispositions.push_back(std::move(item.Disposition));
    // Has to come before the conversion, which works from relations already loaded into these
    // dispositions.
    if (auto s = deps_.dispositions.LoadRelations(ctx, dispositions); !s) return Fail(s.error());
    std::vector<EnhancedDispositionResponse> enhanced = EnhancedDispositionsWithPreloadedDataToContract(dispositions);

    ListDispositionInboxResponse out;
    out.Dispositions.reserve(enhanced.size());
    for (std::size_t i = 0; i < enhanced.size(); ++i) {
        out.Dispositions.push_back({std::move(enhanced[i]), DispositionLetterToContract(found->Items[i].Letter)});
    }
    out.Pagination = PaginationResponse::Make(found->Total, page, limit);
    if (found->Next) out.Pagination.NextCursor = EncodeListCursor(*found->Next);
    return out;
}

// The read time belongs to the disposition, not to each reader: if one member marks it at 10:00
// and another at 10:05, the second call succeeds, logs nothing and returns the disposition as it
// was loaded.
Result<DispositionResponse> LetterInboxProcessorImpl::MarkDispositionRead(const Context& ctx,
                                                                          const Uuid& disposition_id) const {
    LetterIncomingDisposition disposition;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        const Uuid user = (*caller)->UserID;
        auto target = deps_.inbox.FindDispositionTarget(tx, disposition_id, user);
        if (!target) return Fail(target.error());
        if (!*target) return Fail(Error(ErrorKind::kNotFound, "disposition not found"));
        if (!(*target)->Member) return Fail(Error(ErrorKind::kForbidden, "not a member of a target department"));
        disposition = std::move((*target)->Disposition);

        // Only the first reader sets the time and writes the log row; a later one sees the stored time.
        auto written = deps_.inbox.MarkDispositionRead(tx, disposition_id, Now());
        if (!written) return Fail(written.error());
        if (!*written) return {};
        // The disposition was loaded before the write, so the new time is put in by hand for the
        // response.
        disposition.ReadAt = *written;
        return deps_.activity.Log(tx, {.ActionType = activity::kDispositionRead,
                                       .LetterID = disposition.LetterID,
                                       .ActorUserID = user,
                                       .TargetType = std::string(activity::kTargetDisposition),
                                       .TargetID = disposition.ID});
    });
    if (!done) return Fail(done.error());
    return DispositionToContract(disposition);
}

}  // namespace kelvora
