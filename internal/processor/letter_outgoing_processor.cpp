/*
 * Carries an outgoing letter from draft through approval and dispatch to cancellation, and
 * assembles the answers that describe it. The methods that change a letter run inside one
 * transaction: the row is inserted or locked, its state is checked, the new columns are written
 * and the log row follows; approval and dispatch then publish an event. The status stored on the
 * letter decides which step may come next, so it is tested after the lock is taken. Approval also
 * shares a counter row in the settings, from which the letter's number is drawn. Once the
 * transaction has succeeded, the changed letter goes through the same assembly that single reads
 * and lists use.
 */
#include "internal/processor/letter_outgoing_processor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <boost/container_hash/hash.hpp>
#include <unordered_map>
#include <unordered_set>

#include "internal/appcontext/context_info.hpp"
#include "internal/contract/response.hpp"
#include "internal/processor/letter_settings.hpp"
#include "internal/processor/list_filters.hpp"
#include "internal/transformer/letter_outgoing_transformer.hpp"

namespace kelvora {

namespace {

using UuidSet = std::unordered_set<Uuid, boost::hash<Uuid>>;

// Compared exactly, so "Post" or an empty string is refused by Send.
constexpr std::array<std::string_view, 5> kSentVia = {"post", "email", "courier", "hand", "other"};

Error Refused(std::string_view text) { return Error::Validation(std::string(text), "400"); }

// A caller without a department carries the nil id. It becomes an absent value here, so that a
// draft stores no department instead of a reference to the nil id.
std::optional<Uuid> CallerDepartment(const Caller& caller) {
    return IsNil(caller.DepartmentID) ? std::nullopt : std::optional<Uuid>(caller.DepartmentID);
}

// The letter may be changed by its author, or by whoever may approve letters.
Status MayChange(const Context& tx, const LetterOutgoing& letter) {
    auto caller = CallerOf(tx);
    if (!caller) return Fail(caller.error());
    // Either condition is enough: the author needs no permission, and a holder of the approval
    // permission need not be the author. The letter's status plays no part here; the callers test
    // it themselves.
    if (letter.CreatedBy == (*caller)->UserID || (*caller)->Has(kOutgoingApprovePermission)) return {};
    return Fail(Error::Forbidden(std::string(outgoing_error::kNotTheAuthor)));
}

// Rewords a repository's not-found error into the register's own text and passes any other error
// through unchanged, so a failed read is not mistaken for a missing letter.
Error NotFoundAs(const Error& e) {
    return e.IsNotFound() ? Error::NotFound(std::string(outgoing_error::kLetterNotFound)) : e;
}

}  // namespace

// With the row {"value": 41, "year": 2027}, a year_now of 2027 gives 42 of 2027, 2028 gives 1 of
// 2028, and 2026 gives 42 of 2027. The function only computes; the caller must hold the counter
// row locked and write the result back for the numbers to stay distinct.
OutgoingNumber NextOutgoingNumber(const JSONB& sequence, int year_now) {
    const std::int64_t last = letter_settings::WholeNumber(sequence, "value");
    // Tested before the year is read, because a row without a year must count on: {"value": 41} in
    // 2027 gives 42 of 2027, not a restart at 1.
    if (!letter_settings::HasNumber(sequence, "year")) return {last + 1, year_now};
    const std::int64_t year = letter_settings::WholeNumber(sequence, "year");
    if (year < year_now) return {1, year_now};
    // The year comes from stored JSON as 64 bits, so it is capped before the cast to keep it
    // within an int. Here it is at least year_now, so no lower bound is needed.
    return {last + 1, static_cast<int>(std::min<std::int64_t>(year, 999999))};
}

// The four digits are a minimum width: 42 becomes 0042, while 12345 is written in full and nothing
// is cut off.
std::string FormatOutgoingNumber(std::string_view prefix, const OutgoingNumber& number) {
    return fmt::format("{}{:04d}/{}", prefix, number.n, number.year);
}

// ---- Shared pieces ----

Status LetterOutgoingProcessorImpl::LogEvent(const Context& tx, const Uuid& letter_id, std::string_view action_type,
                                             std::optional<std::string> from_status,
                                             std::optional<std::string> to_status, json::object details) const {
    // The actor is taken from the transaction's context, not from a parameter, so a row cannot
    // name somebody other than the caller. Without a caller the call fails, and with it the change
    // being logged.
    auto caller = CallerOf(tx);
    if (!caller) return Fail(caller.error());
    return d_.activity.Log(tx, {.ActionType = action_type,
                                .LetterID = letter_id,
                                .ActorUserID = (*caller)->UserID,
                                .FromStatus = std::move(from_status),
                                .ToStatus = std::move(to_status),
                                .Details = std::move(details),
                                .Kind = LetterKind::kOutgoing});
}

// The state checks of Update, Delete, Approve, Send and Cancel rest on this lock: two overlapping
// changes of one letter are taken in turn, and the second sees the status the first one left. It
// must be called with the transaction's context, since the row is held until that transaction
// ends.
Result<LetterOutgoing> LetterOutgoingProcessorImpl::Lock(const Context& tx, const Uuid& id) const {
    auto letter = d_.letters.GetLiveForUpdate(tx, id);
    if (!letter) return Fail(NotFoundAs(letter.error()));
    return letter;
}

// Null gives an empty list, which is how Update clears the links and how Create treats a missing
// field. Anything else must be an array of id strings; one bad element refuses the whole request.
// The order of first appearance is kept.
Result<std::vector<Uuid>> LetterOutgoingProcessorImpl::ReplyIDs(const Context& tx,
                                                                const json::value& in_reply_to) const {
    std::vector<Uuid> ids;
    if (in_reply_to.is_null()) return ids;
    if (!in_reply_to.is_array()) return Fail(Refused(outgoing_error::kInvalidInReplyTo));
    UuidSet seen;
    for (const auto& element : in_reply_to.as_array()) {
        std::optional<Uuid> id;
        if (element.is_string()) id = ParseUuid(std::string_view(element.as_string()));
        if (!id) return Fail(Refused(outgoing_error::kInvalidInReplyTo));
        // Duplicates are dropped here because the check below compares counts: [A, A] kept as two
        // ids would be measured against the one live letter A and refused.
        if (seen.insert(*id).second) ids.push_back(*id);
    }
    auto live = d_.letters.LiveIncomingIDs(tx, ids);
    if (!live) return Fail(live.error());
    // Fewer live ids than asked for means that at least one is unknown or no longer live. The
    // answer does not say which.
    if (live->size() != ids.size()) return Fail(Refused(outgoing_error::kInvalidInReplyTo));
    return ids;
}

// Gathers the ids of the whole page first, reads what hangs off them in bulk, and joins the rows
// in memory, so the number of reads does not grow with the number of letters. The result has one
// entry per letter, in the order given.
Result<std::vector<OutgoingLetterResponse>> LetterOutgoingProcessorImpl::Assemble(
    const Context& ctx, const std::vector<LetterOutgoing>& letters) const {
    std::vector<Uuid> letter_ids, priority_ids, institution_ids;
    UuidSet priority_seen, institution_seen;
    for (const auto& l : letters) {
        letter_ids.push_back(l.ID);
        // Many letters of a page may share a priority or an institution; the sets keep each id
        // from being requested twice.
        if (l.PriorityID && priority_seen.insert(*l.PriorityID).second) priority_ids.push_back(*l.PriorityID);
        if (l.RecipientInstitutionID && institution_seen.insert(*l.RecipientInstitutionID).second) {
            institution_ids.push_back(*l.RecipientInstitutionID);
        }
    }
    LetterPageReads reads =
        d_.references.PageReads(ctx, letter_ids, priority_ids, institution_ids, LetterKind::kOutgoing);
    // Attachments and replied letters are part of the answer itself, so failing to read them fails
    // the call. Priorities and institutions are treated more leniently below.
    if (!reads.attachments) return Fail(reads.attachments.error());
    auto replied = d_.letters.RepliedLetters(ctx, letter_ids);
    if (!replied) return Fail(replied.error());

    std::unordered_map<Uuid, std::vector<LetterOutgoingAttachment>, boost::hash<Uuid>> attachments;
    for (auto& a : *reads.attachments) attachments[a.LetterID].push_back(std::move(a));
    std::unordered_map<Uuid, std::vector<RepliedLetter>, boost::hash<Uuid>> answers;
    for (auto& r : *replied) answers[r.OutgoingLetterID].push_back(std::move(r));
    // A reference that cannot be read is left out, as the incoming answers do.
    std::unordered_map<Uuid, const Priority*, boost::hash<Uuid>> priorities;
    // The map stores pointers into the rows held by reads, which must therefore stay in place,
    // unmodified, until the loop below has finished.
    if (reads.priorities) {
        for (const auto& p : *reads.priorities) priorities.emplace(p.ID, &p);
    }
    std::unordered_map<Uuid, const Institution*, boost::hash<Uuid>> institutions;
    if (reads.institutions) {
        for (const auto& i : *reads.institutions) institutions.emplace(i.ID, &i);
    }

    // Stand in for letters without rows. Being named objects, they let the conditional expressions
    // below yield a reference in both branches, so no list is copied just to be passed on.
    static const std::vector<LetterOutgoingAttachment> kNoAttachments;
    static const std::vector<RepliedLetter> kNoReplies;
    std::vector<OutgoingLetterResponse> out;
    out.reserve(letters.size());
    for (const auto& l : letters) {
        std::optional<Priority> priority;
        if (l.PriorityID) {
            // An id without a row in the map leaves the priority empty; the letter is still
            // answered.
            if (auto p = priorities.find(*l.PriorityID); p != priorities.end()) priority = *p->second;
        }
        std::optional<Institution> institution;
        if (l.RecipientInstitutionID) {
            if (auto i = institutions.find(*l.RecipientInstitutionID); i != institutions.end()) {
                institution = *i->second;
            }
        }
        auto a = attachments.find(l.ID);
        auto r = answers.find(l.ID);
        out.push_back(OutgoingLetterToContract(l, a == attachments.end() ? kNoAttachments : a->second,
                                               r == answers.end() ? kNoReplies : r->second, priority, institution));
    }
    return out;
}

// Taking the front is sound because Assemble returns one entry per letter, and exactly one is
// passed in.
Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::AssembleOne(const Context& ctx,
                                                                        const LetterOutgoing& letter) const {
    auto assembled = Assemble(ctx, {letter});
    if (!assembled) return Fail(assembled.error());
    return std::move(assembled->front());
}

// ---- Drafts ----

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Create(const Context& ctx,
                                                                   const CreateOutgoingLetterRequest& request) const {
    // Checked before a transaction is opened, so a refused request costs no database work.
    if (request.Subject.empty()) return Fail(Refused(outgoing_error::kSubjectRequired));
    // Declared outside the lambda so that what the transaction filled in is still at hand when the
    // answer is assembled after it.
    LetterOutgoing letter;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        // The replies are checked before the letter is inserted; a missing in_reply_to is passed
        // on as null and means none.
        auto replies = ReplyIDs(tx, request.InReplyTo.value_or(nullptr));
        if (!replies) return Fail(replies.error());

        letter.Subject = request.Subject;
        letter.Description = request.Description;
        letter.RecipientInstitutionID = request.RecipientInstitutionID;
        letter.RecipientName = request.RecipientName;
        letter.RecipientAddress = request.RecipientAddress;
        letter.PriorityID = request.PriorityID;
        // Department and author come from the caller, not from the request, so a client cannot
        // file a draft under someone else's name.
        letter.DepartmentID = CallerDepartment(**caller);
        letter.Status = std::string(outgoing_status::kDraft);
        letter.CreatedBy = (*caller)->UserID;
        // The insert has to come first: the reply links, the log rows and the attachments below
        // refer to the letter by its ID.
        if (auto s = d_.letters.Create(tx, letter); !s) return s;
        if (auto s = d_.letters.ReplaceReplies(tx, letter.ID, *replies); !s) return s;
        if (auto s = LogEvent(tx, letter.ID, activity::kLetterCreated, std::nullopt,
                              std::string(outgoing_status::kDraft), json::object{});
            !s) {
            return s;
        }
        // The letter is complete without files, and the bulk insert is not called with an empty
        // list.
        if (request.Attachments.empty()) return {};
        std::vector<LetterOutgoingAttachment> attachments;
        attachments.reserve(request.Attachments.size());
        for (const auto& a : request.Attachments) {
            LetterOutgoingAttachment row;
            row.LetterID = letter.ID;
            row.FileURL = a.FileURL;
            row.FileName = a.FileName;
            row.FileType = a.FileType;
            row.UploadedBy = (*caller)->UserID;
            attachments.push_back(std::move(row));
        }
        if (auto s = d_.attachments.CreateBulk(tx, attachments); !s) return s;
        // Logged after the bulk insert has succeeded, one row per file: a letter created with two
        // files gets three log rows, one for itself and two for them. The status columns stay
        // empty because an upload does not move the letter.
        for (const auto& a : request.Attachments) {
            if (auto s = LogEvent(tx, letter.ID, activity::kAttachmentUploaded, std::nullopt, std::nullopt,
                                  json::object{{"file_name", a.FileName}, {"file_type", a.FileType}});
                !s) {
                return s;
            }
        }
        return {};
    });
    if (!done) return Fail(done.error());
    return AssembleOne(ctx, letter);
}

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Get(const Context& ctx, const Uuid& id) const {
    auto letter = d_.letters.GetLive(ctx, id);
    if (!letter) return Fail(NotFoundAs(letter.error()));
    return AssembleOne(ctx, *letter);
}

Result<ListOutgoingLettersResponse> LetterOutgoingProcessorImpl::List(const Context& ctx,
                                                                      const ListOutgoingLettersRequest& request) const {
    // The normalized values, not the raw ones, feed both the query and the pagination of the
    // answer, so the two cannot disagree about which page was read.
    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    OutgoingListFilter filter = OutgoingFilter(request);
    filter.Limit = limit;
    filter.Offset = PageOffset(page, limit);
    auto found = d_.letters.List(ctx, filter);
    if (!found) return Fail(found.error());
    auto letters = Assemble(ctx, found->Letters);
    if (!letters) return Fail(letters.error());
    return ListOutgoingLettersResponse{std::move(*letters), PaginationResponse::Make(found->Total, page, limit)};
}

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Update(const Context& ctx, const Uuid& id,
                                                                   const UpdateOutgoingLetterRequest& request) const {
    // Leaving the subject out keeps the old one; sending it empty is refused, as in Create.
    if (request.Subject && request.Subject->empty()) return Fail(Refused(outgoing_error::kSubjectRequired));
    LetterOutgoing letter;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto found = Lock(tx, id);
        if (!found) return Fail(found.error());
        letter = std::move(*found);
        // Permission is tested before status, so a caller who may not change the letter is told so
        // even when it is no longer a draft.
        if (auto s = MayChange(tx, letter); !s) return s;
        if (letter.Status != outgoing_status::kDraft) {
            return Fail(Error::Conflict(std::string(outgoing_error::kNotADraft)));
        }

        std::vector<std::string_view> columns;
        // Copies a given value into the letter and remembers its column; an absent one leaves both
        // alone. A request with just a subject and a priority yields the columns "subject" and
        // "priority_id", and fields the client did not send are not named in the update.
        auto take = [&columns](auto& field, const auto& value, std::string_view column) {
            if (!value) return;
            field = *value;
            columns.push_back(column);
        };
        take(letter.Subject, request.Subject, "subject");
        take(letter.Description, request.Description, "description");
        take(letter.RecipientInstitutionID, request.RecipientInstitutionID, "recipient_institution_id");
        take(letter.RecipientName, request.RecipientName, "recipient_name");
        take(letter.RecipientAddress, request.RecipientAddress, "recipient_address");
        take(letter.PriorityID, request.PriorityID, "priority_id");
        if (auto s = d_.letters.Update(tx, letter, columns); !s) return s;

        // The log row records the names of the changed fields, not their values. The list stays
        // empty when none was given.
        json::array changed(columns.begin(), columns.end());
        // Three cases: a missing in_reply_to keeps the existing links, null or an empty array
        // removes them, and a list replaces the whole set instead of adding to it.
        if (request.InReplyTo) {
            auto replies = ReplyIDs(tx, *request.InReplyTo);
            if (!replies) return Fail(replies.error());
            if (auto s = d_.letters.ReplaceReplies(tx, id, *replies); !s) return s;
            changed.emplace_back("in_reply_to");
        }
        return LogEvent(tx, id, activity::kLetterUpdated, std::nullopt, std::nullopt,
                        json::object{{"fields", std::move(changed)}});
    });
    if (!done) return Fail(done.error());
    return AssembleOne(ctx, letter);
}

// Follows the same order as Update: lock, permission, status. Letters past the draft stage are
// refused, since they hold a number by then; Cancel is the way to end those.
Status LetterOutgoingProcessorImpl::Delete(const Context& ctx, const Uuid& id) const {
    return d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto letter = Lock(tx, id);
        if (!letter) return Fail(letter.error());
        if (auto s = MayChange(tx, *letter); !s) return s;
        if (letter->Status != outgoing_status::kDraft) {
            return Fail(Error::Conflict(std::string(outgoing_error::kOnlyDraftsRemoved)));
        }
        if (auto s = d_.letters.SoftDelete(tx, id); !s) return s;
        return LogEvent(tx, id, activity::kLetterDeleted, std::nullopt, std::nullopt, json::object{});
    });
}

// ---- Approval, dispatch, cancellation ----

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Approve(const Context& ctx, const Uuid& id) const {
    // The letter's row is locked before the counter's row. Keep that order in other code that
    // takes both, or two transactions could wait for each other.
    LetterOutgoing letter;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        // What does not depend on the number is read before the counter is locked, so that overlapping
        // approvals wait for each other as briefly as possible.
        const Time approved_at = Now();
        // The year is that of the approval instant in the configured zone, not in UTC: 18:00 UTC
        // on 31 December 2026 is already 2027 in a zone seven hours ahead. The same instant is
        // stored and published below, so number and timestamp agree.
        auto year = d_.letters.YearIn(tx, approved_at, d_.time_zone);
        if (!year) return Fail(year.error());
        auto prefix_row = letter_settings::Value(d_.settings.Get(tx, kOutgoingPrefixKey));
        if (!prefix_row) return Fail(prefix_row.error());
        const std::string prefix = letter_settings::NonEmptyText(*prefix_row, "value", kDefaultOutgoingPrefix);
        auto found = Lock(tx, id);
        if (!found) return Fail(found.error());
        letter = std::move(*found);
        // Refused before the counter is touched, so approving a letter twice uses up no number.
        if (letter.Status != outgoing_status::kDraft) {
            return Fail(Error::Conflict(std::string(outgoing_error::kNotADraft)));
        }

        // The counter's row stays locked until this transaction ends: approvals that overlap (in this
        // process or another) take consecutive numbers, and a failed one leaves the counter as it was.
        auto sequence = letter_settings::Value(d_.settings.GetForUpdate(tx, kOutgoingSequenceKey));
        if (!sequence) return Fail(sequence.error());
        const OutgoingNumber number = NextOutgoingNumber(*sequence, *year);
        letter.LetterNumber = FormatOutgoingNumber(prefix, number);
        letter.Status = std::string(outgoing_status::kApproved);
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        letter.ApprovedBy = (*caller)->UserID;
        letter.ApprovedAt = approved_at;
        if (auto s = d_.letters.Update(tx, letter, {"letter_number", "status", "approved_by", "approved_at"}); !s) {
            return s;
        }
        // Writes back the number just given together with its year, which the next approval reads
        // to choose between counting on and restarting. After 42 of 2027 the row holds {"value":
        // 42, "year": 2027}.
        if (auto s =
                d_.settings.Upsert(tx, kOutgoingSequenceKey, json::object{{"value", number.n}, {"year", number.year}});
            !s) {
            return s;
        }
        if (auto s = LogEvent(tx, id, activity::kLetterApproved, std::string(outgoing_status::kDraft),
                              std::string(outgoing_status::kApproved),
                              json::object{{"letter_number", *letter.LetterNumber}});
            !s) {
            return s;
        }
        // Published last, through the transaction's context, after the letter, the counter and the
        // log row have been written. It is addressed to the letter's author, who need not be the
        // approver.
        return d_.events.Publish(tx, {.Type = std::string(event_type::kOutgoingApproved),
                                      .LetterID = id,
                                      .Data = json::object{{"approved_at", FormatRfc3339(approved_at)}},
                                      .Audience = {.Users = {letter.CreatedBy}}});
    });
    if (!done) return Fail(done.error());
    return AssembleOne(ctx, letter);
}

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Send(const Context& ctx, const Uuid& id,
                                                                 const SendOutgoingLetterRequest& request) const {
    if (std::find(kSentVia.begin(), kSentVia.end(), request.SentVia) == kSentVia.end()) {
        return Fail(Refused(outgoing_error::kInvalidSentVia));
    }
    LetterOutgoing letter;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto found = Lock(tx, id);
        if (!found) return Fail(found.error());
        letter = std::move(*found);
        // Read under the lock, so of two overlapping dispatches the second finds the letter
        // already sent and is refused.
        if (letter.Status != outgoing_status::kApproved) {
            return Fail(Error::Conflict(std::string(outgoing_error::kNotApproved)));
        }
        letter.Status = std::string(outgoing_status::kSent);
        // The client may state when the letter went out; without that, the current time is used.
        letter.SentAt = request.SentAt.value_or(Now());
        letter.SentVia = request.SentVia;
        if (auto s = d_.letters.Update(tx, letter, {"status", "sent_at", "sent_via"}); !s) return s;
        if (auto s = LogEvent(tx, id, activity::kLetterSent, std::string(outgoing_status::kApproved),
                              std::string(outgoing_status::kSent),
                              json::object{{"sent_via", request.SentVia}, {"sent_at", FormatRfc3339(*letter.SentAt)}});
            !s) {
            return s;
        }
        // Each letter answered learns that its reply has gone out.
        auto replied = d_.letters.RepliedLetters(tx, {id});
        if (!replied) return Fail(replied.error());
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        const Uuid actor = (*caller)->UserID;
        for (const auto& r : *replied) {
            // The row belongs to the incoming letter's log, hence its ID and the incoming kind;
            // the outgoing letter appears as the target. LogEvent cannot be used here because it
            // always writes to the outgoing register. The letter number can be dereferenced
            // because Approve sets it in the same update as the approved status, which was
            // required above.
            const ActivityEvent reply{
                .ActionType = activity::kReplySent,
                .LetterID = r.ID,
                .ActorUserID = actor,
                .TargetType = std::string(activity::kTargetOutgoingLetter),
                .TargetID = id,
                .Details = json::object{{"outgoing_letter_id", UuidText(id)}, {"letter_number", *letter.LetterNumber}},
                .Kind = LetterKind::kIncoming};
            if (auto s = d_.activity.Log(tx, reply); !s) return s;
        }
        return d_.events.Publish(
            tx, {.Type = std::string(event_type::kOutgoingSent),
                 .LetterID = id,
                 .Data = json::object{{"sent_via", request.SentVia}, {"sent_at", FormatRfc3339(*letter.SentAt)}},
                 .Audience = {.Users = {letter.CreatedBy}}});
    });
    if (!done) return Fail(done.error());
    return AssembleOne(ctx, letter);
}

Result<OutgoingLetterResponse> LetterOutgoingProcessorImpl::Cancel(const Context& ctx, const Uuid& id,
                                                                   const CancelOutgoingLetterRequest& request) const {
    if (request.Reason.empty()) return Fail(Refused(outgoing_error::kReasonRequired));
    LetterOutgoing letter;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto found = Lock(tx, id);
        if (!found) return Fail(found.error());
        letter = std::move(*found);
        // A draft has no number to keep and is removed through Delete instead; a letter already
        // cancelled is refused too, so its first reason is not overwritten.
        if (letter.Status != outgoing_status::kApproved && letter.Status != outgoing_status::kSent) {
            return Fail(Error::Conflict(std::string(outgoing_error::kCannotCancel)));
        }
        // Copied before the status is overwritten, because the log row needs to tell whether the
        // letter was approved or already sent.
        const std::string before = letter.Status;
        // The number stays given: the register keeps cancelled entries.
        letter.Status = std::string(outgoing_status::kCancelled);
        letter.CancelReason = request.Reason;
        if (auto s = d_.letters.Update(tx, letter, {"status", "cancel_reason"}); !s) return s;
        return LogEvent(tx, id, activity::kLetterCancelled, before, std::string(outgoing_status::kCancelled),
                        json::object{{"reason", request.Reason}});
    });
    if (!done) return Fail(done.error());
    return AssembleOne(ctx, letter);
}

// ---- Reading what hangs off letters ----

Result<ListActivityResponse> LetterOutgoingProcessorImpl::Activity(const Context& ctx, const Uuid& id) const {
    // Without this check an unknown id would be answered with an empty log instead of "letter not
    // found".
    if (auto letter = d_.letters.GetLive(ctx, id); !letter) return Fail(NotFoundAs(letter.error()));
    auto rows = d_.logs.ListByLetter(ctx, LetterKind::kOutgoing, id);
    if (!rows) return Fail(rows.error());
    return ListActivityResponse{ActivityToContract(*rows)};
}

Result<ListRepliesResponse> LetterOutgoingProcessorImpl::Replies(const Context& ctx, const Uuid& incoming_id) const {
    // The id is looked up in the incoming register here, though the refusal uses the same text. An
    // incoming letter that exists but has no answers gives an empty list, not an error.
    if (auto letter = d_.incoming.GetLive(ctx, incoming_id); !letter) return Fail(NotFoundAs(letter.error()));
    auto replies = d_.letters.RepliesTo(ctx, incoming_id);
    if (!replies) return Fail(replies.error());
    return ListRepliesResponse{RepliesToContract(*replies)};
}

}  // namespace kelvora
