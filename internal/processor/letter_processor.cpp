/*
 * Carries out the incoming-letter workflows on top of the repositories in deps_. The writing
 * methods work inside WithTransaction: they store their rows, record the change in the activity
 * log or the letter's chain, and finish with an event when there is somebody to tell, so that
 * these succeed or fail together. Registration differs in queuing its writes in a WriteBatch that
 * is sent with the commit. Results needed for a response are kept in variables outside the
 * transaction's lambda and converted once it has succeeded. Supporting reads such as a priority
 * may fail without failing a letter's response, while listings pass their errors on.
 */
#include "internal/processor/letter_processor.hpp"

#include <fmt/format.h>

#include <map>
#include <unordered_set>

#include "internal/appcontext/context_info.hpp"
#include "internal/contract/response.hpp"
#include "internal/processor/letter_page.hpp"
#include "internal/processor/letter_settings.hpp"
#include "internal/processor/list_filters.hpp"
#include "internal/repository/record.hpp"
#include "internal/transformer/letter_transformer.hpp"

namespace kelvora {

namespace {

// Keys of the settings rows that steer registration: the number's prefix, the last number used and
// the departments that receive new letters. A changed key would make registration read a different
// row, so the counter would no longer continue from the stored number.
constexpr std::string_view kPrefixKey = "INCOMING_LETTER_PREFIX";
constexpr std::string_view kSequenceKey = "INCOMING_LETTER_SEQUENCE";
constexpr std::string_view kRecipientsKey = "INCOMING_LETTER_RECIPIENTS";
// Used by LetterPrefix when the setting gives no non-empty text under "value".
constexpr std::string_view kDefaultPrefix = "KVRI";
// The starting status of both the letter and its recipient rows, so the two agree right after
// registration.
constexpr std::string_view kNewStatus = "new";

using UuidSet = std::unordered_set<Uuid, boost::hash<Uuid>>;

// One target row of a disposition in the form the activity log keeps it, with ids as text and the
// time in RFC 3339. CreateDispositions calls it after the bulk insert, because the row's own id
// and creation time are not set by the code that builds the row.
json::object DispositionDepartmentJson(const LetterIncomingDispositionDepartment& d) {
    json::object o;
    o.emplace("id", UuidText(d.ID));
    o.emplace("letter_incoming_disposition_id", UuidText(d.LetterIncomingDispositionID));
    o.emplace("department_id", UuidText(d.DepartmentID));
    o.emplace("created_at", FormatRfc3339(d.CreatedAt));
    return o;
}

}  // namespace

// ---- Shared pieces ----

Status LetterProcessorImpl::LogEvent(const Context& ctx, ActivityEvent event) const {
    // The actor is taken from the context and overwrites whatever the event carried, so callers
    // leave ActorUserID out. Without a caller nothing is logged and the error goes back, which
    // ends the surrounding transaction when the method returns it.
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    event.ActorUserID = (*caller)->UserID;
    return deps_.activity.Log(ctx, event);
}

// Shared by CreateDiscussion, which passes all mentioned users, and UpdateDiscussion, which passes
// only the newly mentioned ones. The list becomes the event's whole audience, so the caller
// decides who hears of the message.
Status LetterProcessorImpl::PublishMention(const Context& ctx, const LetterDiscussion& discussion,
                                           std::vector<Uuid> mentioned) const {
    // An empty list counts as success; otherwise a message without mentions would publish an event
    // with nobody in its audience.
    if (mentioned.empty()) return {};
    json::object data;
    data.emplace("discussion_id", UuidText(discussion.ID));
    // A message that answers no other one has an explicit null here, so the "parent_id" member is
    // present in both cases.
    data.emplace("parent_id", discussion.ParentID ? UuidJson(*discussion.ParentID) : json::value(nullptr));
    return deps_.events.Publish(ctx, {.Type = std::string(event_type::kDiscussionMention),
                                      .ActorUserID = discussion.UserID,
                                      .LetterID = discussion.LetterID,
                                      .Data = std::move(data),
                                      .Audience = {.Users = std::move(mentioned)}});
}

// Builds the response for one letter already in hand, with up to three reads in sequence. A failed
// read is dropped: the attachments stay empty, or the priority or institution stays unset, and the
// caller still gets the letter. An empty attachment list in the response can therefore also mean
// that the read failed.
IncomingLetterResponse LetterProcessorImpl::AssembleLetter(const Context& ctx, const LetterIncoming& letter) const {
    std::vector<LetterIncomingAttachment> attachments;
    if (auto found = deps_.attachments.ListByLetter(ctx, letter.ID)) attachments = std::move(*found);
    std::optional<Priority> priority;
    // PriorityID is optional, and without it there is nothing to look up; the same holds for the
    // sender's institution below.
    if (letter.PriorityID) {
        if (auto p = deps_.priorities.Get(ctx, *letter.PriorityID)) priority = std::move(*p);
    }
    std::optional<Institution> institution;
    if (letter.SenderInstitutionID) {
        if (auto i = deps_.institutions.Get(ctx, *letter.SenderInstitutionID)) institution = std::move(*i);
    }
    return LetterEntityToContract(letter, attachments, priority, institution);
}

Result<std::string> LetterProcessorImpl::LetterPrefix(const Context& ctx) const {
    // A failed settings read is an error and stops the registration; the default prefix covers
    // only a value that was read but holds no usable text.
    auto value = letter_settings::Value(deps_.settings.Get(ctx, kPrefixKey));
    if (!value) return Fail(value.error());
    return letter_settings::NonEmptyText(*value, "value", kDefaultPrefix);
}

Result<std::vector<Uuid>> LetterProcessorImpl::RecipientDepartments(const Context& ctx) const {
    auto value = letter_settings::Value(deps_.settings.Get(ctx, kRecipientsKey));
    if (!value) return Fail(value.error());
    // The setting is expected as an object such as {"department_codes": ["A", "B"]}. A missing
    // member or one that is not an array means no recipient departments, and the letter can still
    // be registered.
    const json::value* list = letter_settings::Member(*value, "department_codes");
    if (list == nullptr || !list->is_array()) return std::vector<Uuid>{};
    std::vector<std::string> codes;
    for (const auto& element : list->as_array()) {
        // Elements that are not strings are skipped rather than failing the registration: ["A", 5,
        // "B"] yields the codes A and B.
        if (element.is_string()) codes.emplace_back(element.as_string().data(), element.as_string().size());
    }
    auto departments = deps_.departments.GetByCodes(ctx, codes);
    if (!departments) return Fail(departments.error());
    std::vector<Uuid> ids;
    ids.reserve(departments->size());
    for (const auto& d : *departments) ids.push_back(d.ID);
    return ids;
}

Result<std::vector<LetterDiscussionResponse>> LetterProcessorImpl::DiscussionListing(const Context& ctx,
                                                                                     const Uuid& letter_id) const {
    // Works in three steps: read the discussions, load the users they mention with a single query,
    // then join both in memory. Unlike AssembleLetter, a failure in either read fails the whole
    // listing.
    auto discussions = deps_.discussions.ListByLetter(ctx, letter_id);
    if (!discussions) return Fail(discussions.error());
    std::vector<Uuid> ids;
    UuidSet taken;
    for (const auto& d : *discussions) {
        for (const Uuid& id : MentionedUserIDs(d.Mentions)) {
            // insert reports whether the id is new, so a user mentioned in several messages is
            // asked for once. With mentions [A, B] and [B, C] the query gets [A, B, C], in order
            // of first appearance.
            if (taken.insert(id).second) ids.push_back(id);
        }
    }
    std::vector<User> users;
    // Without mentions the user query is skipped and the map below stays empty.
    if (!ids.empty()) {
        auto found = deps_.discussions.GetUsersByIDs(ctx, ids);
        if (!found) return Fail(found.error());
        users = std::move(*found);
    }
    // The map holds pointers into users, so that vector must not grow, move or go away before the
    // conversion below has finished. That is why the map is filled only after users has its final
    // content.
    UsersByID by_id;
    for (const auto& u : users) by_id.emplace(u.ID, &u);
    return DiscussionsWithPreloadedDataToContract(*discussions, by_id);
}

// ---- Registration ----

Result<IncomingLetterResponse> LetterProcessorImpl::CreateIncomingLetter(
    const Context& ctx, const CreateIncomingLetterRequest& request) const {
    // Both live outside the lambda because the response is built from them after the commit.
    LetterIncoming letter;
    std::vector<LetterIncomingAttachment> attachments;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        const Uuid user = (*caller)->UserID;

        // Everything that does not depend on the number is read before the counter is locked, so that
        // overlapping registrations wait for each other as briefly as possible.
        auto prefix = LetterPrefix(tx);
        if (!prefix) return Fail(prefix.error());
        auto department_ids = RecipientDepartments(tx);
        if (!department_ids) return Fail(department_ids.error());
        // The members are looked up even when no department is configured; the list of ids is then
        // empty.
        auto memberships = deps_.user_departments.ListActiveByDepartmentIDs(tx, *department_ids);
        if (!memberships) return Fail(memberships.error());

        // The counter's row stays locked until this transaction ends: registrations that overlap (in
        // this process or another) take consecutive numbers instead of colliding on the same one.
        auto sequence = letter_settings::Value(deps_.settings.GetForUpdate(tx, kSequenceKey));
        if (!sequence) return Fail(sequence.error());
        // The row stores the last number given out, so the next one is one higher: a stored 41
        // gives 42. The addition must follow the locking read, since a value read without the lock
        // could be handed out twice.
        const std::int64_t number = letter_settings::WholeNumber(*sequence, "value") + 1;

        // Everything written while the counter is locked goes to the server in one round trip with the
        // commit: the letter's id is made here (as the database would), so that no statement waits for
        // another's result.
        letter.ID = NewUuid();
        // The number is padded to at least four digits and never cut: with the prefix KVRI, 42
        // gives KVRI0042 and 12345 gives KVRI12345. Text sorting therefore stops matching number
        // order once five digits are reached.
        letter.LetterNumber = fmt::format("{}{:04d}", *prefix, number);
        letter.ReferenceNumber = request.ReferenceNumber;
        letter.Subject = request.Subject;
        letter.Description = request.Description;
        letter.PriorityID = request.PriorityID;
        letter.SenderInstitutionID = request.SenderInstitutionID;
        letter.ReceivedDate = request.ReceivedDate;
        letter.DueDate = request.DueDate;
        letter.Status = std::string(kNewStatus);
        letter.CreatedBy = user;
        // From here on the writes are only queued, in the order they are to run. The letter comes
        // first because the rows after it refer to its id.
        WriteBatch batch;
        deps_.letters.Create(letter, batch);
        // Stores the number just used, 42 in the example, for the next registration to continue
        // from. It shares the transaction with the letter, so a failed registration does not use
        // up the number.
        deps_.settings.Upsert(kSequenceKey, json::object{{"value", number}}, batch);

        std::vector<LetterIncomingRecipient> recipients;
        UuidSet seen;
        for (const auto& m : *memberships) {
            // A user who belongs to several recipient departments gets one row, under the
            // department of the first membership in the list. If U is listed under A and then
            // under B, only the row with A is made.
            if (!seen.insert(m.UserID).second) continue;
            LetterIncomingRecipient r;
            r.LetterID = letter.ID;
            r.RecipientUserID = m.UserID;
            r.RecipientDepartmentID = m.DepartmentID;
            r.Status = std::string(kNewStatus);
            recipients.push_back(std::move(r));
        }
        deps_.recipients.CreateBulk(recipients, batch);

        // The new letter's chain starts here; nobody else can write to it before the commit, so it is
        // neither locked nor read.
        ChainPosition chain =
            NewChain(letter_kind::kIncoming, letter.ID, StateHash(letter_kind::kIncoming, IncomingStateOf(letter, {})));
        // The chain was started from the state without attachments, so this first row describes
        // the bare letter. It has to be queued before chain.state is replaced further down.
        deps_.activity.LogAt(chain,
                             {.ActionType = activity::kLetterCreated,
                              .LetterID = letter.ID,
                              .ActorUserID = user,
                              .Details = {{"letter_number", letter.LetterNumber}}},
                             batch);

        // Without attachments the chain keeps its first state and the creation row is the only log
        // row.
        if (!request.Attachments.empty()) {
            attachments.reserve(request.Attachments.size());
            for (const auto& a : request.Attachments) {
                LetterIncomingAttachment row;
                row.LetterID = letter.ID;
                row.FileURL = a.FileURL;
                row.FileName = a.FileName;
                row.FileType = a.FileType;
                row.UploadedBy = user;
                attachments.push_back(std::move(row));
            }
            // The state is hashed once over the letter with all its attachments, before the loop
            // that logs them. With three files, the three upload rows are thus logged against the
            // same state, the one that holds after the bulk insert, and not against one state per
            // file.
            chain.state = StateHash(letter_kind::kIncoming, IncomingStateOf(letter, attachments));
            deps_.attachments.CreateBulk(attachments, batch);
            // One log row for each file, though the files themselves are inserted in bulk.
            for (const auto& a : request.Attachments) {
                deps_.activity.LogAt(chain,
                                     {.ActionType = activity::kAttachmentUploaded,
                                      .LetterID = letter.ID,
                                      .ActorUserID = user,
                                      .Details = {{"file_name", a.FileName}, {"file_type", a.FileType}}},
                                     batch);
            }
        }
        // The audience is named by the letter rather than by a list of users, so it depends on the
        // recipient rows queued above. The event is the last statement in the batch and goes out
        // only with the commit.
        deps_.events.Publish(tx,
                             {.Type = std::string(event_type::kLetterRegistered),
                              .ActorUserID = user,
                              .LetterID = letter.ID,
                              .Data = json::object{{"subject", letter.Subject}},
                              .Audience = {.RecipientsOf = letter.ID}},
                             batch);
        // The queued calls above report nothing that is checked there, so this is where a failure
        // of the batched writes shows. Its status becomes the result of the transaction.
        return deps_.tx.CommitWith(tx, std::move(batch));
    });
    if (!done) return Fail(done.error());

    // A new letter's attachments are exactly the rows just inserted, so they are not read again; the
    // priority and the institution are read through the pool, which sees the same committed rows
    // before and after the commit.
    std::optional<Priority> priority;
    // The letter is committed by now, so a failed read here must not turn the registration into an
    // error; a caller who then tried again would register the letter twice. The priority or
    // institution is left out instead.
    if (letter.PriorityID) {
        if (auto p = deps_.priorities.Get(ctx, *letter.PriorityID)) priority = std::move(*p);
    }
    std::optional<Institution> institution;
    if (letter.SenderInstitutionID) {
        if (auto i = deps_.institutions.Get(ctx, *letter.SenderInstitutionID)) institution = std::move(*i);
    }
    return LetterEntityToContract(letter, attachments, priority, institution);
}

// ---- Reading, update, removal ----

Result<IncomingLetterResponse> LetterProcessorImpl::GetIncomingLetterByID(const Context& ctx, const Uuid& id) const {
    auto letter = deps_.letters.Get(ctx, id);
    if (!letter) return Fail(letter.error());
    return AssembleLetter(ctx, *letter);
}

Result<ListIncomingLettersResponse> LetterProcessorImpl::ListIncomingLetters(
    const Context& ctx, const ListIncomingLettersRequest& request) const {
    // The normalized values are used for the query and for the pagination in the response alike,
    // so both describe the same page even when the request asked for something else.
    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    LetterListFilter filter = IncomingListFilter(request);
    filter.Limit = limit;
    filter.Offset = PageOffset(page, limit);
    // Selects paging by cursor, with After as the position to continue from. The offset is filled
    // in as well in either mode, so it is up to the repository which of the two it applies.
    filter.ByKey = request.ByCursor;
    filter.After = request.After;
    auto found = deps_.letters.List(ctx, filter);
    if (!found) return Fail(found.error());
    ListIncomingLettersResponse out;
    out.Letters = AssembleLetterPage(ctx, found->Letters, deps_.references);
    out.Pagination = PaginationResponse::Make(found->Total, page, limit);
    // Tells the client that Total is a minimum and not an exact count, so a page count derived
    // from it is a minimum too.
    out.Pagination.TotalIsLowerBound = found->TotalIsLowerBound;
    // The cursor is set only when the repository reports a next position; without it the response
    // has no NextCursor.
    if (found->Next) out.Pagination.NextCursor = EncodeListCursor(*found->Next);
    return out;
}

Result<IncomingLetterResponse> LetterProcessorImpl::UpdateIncomingLetter(
    const Context& ctx, const Uuid& id, const UpdateIncomingLetterRequest& request) const {
    LetterIncoming letter;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        // Only a live letter can be changed: a removed one is "record not found", not a silent success.
        auto found = deps_.letters.GetLive(tx, id);
        if (!found) return Fail(found.error());
        letter = std::move(*found);
        // Copied before the Take calls below, which can overwrite letter.Status; the comparison
        // and the log row need the old value.
        const std::string before = letter.Status;

        record::ChangedColumns changed;
        // Each call pairs a column with the letter's field and the requested value. The letter
        // then holds the new state for the response, while the collected column names tell Update
        // what to write and the event what changed. A new editable field needs its own Take here,
        // or a request for it has no effect.
        changed.Take("reference_number", letter.ReferenceNumber, request.ReferenceNumber)
            .Take("subject", letter.Subject, request.Subject)
            .Take("description", letter.Description, request.Description)
            .Take("priority_id", letter.PriorityID, request.PriorityID)
            .Take("sender_institution_id", letter.SenderInstitutionID, request.SenderInstitutionID)
            .Take("received_date", letter.ReceivedDate, request.ReceivedDate)
            .Take("due_date", letter.DueDate, request.DueDate)
            .Take("status", letter.Status, request.Status);
        if (auto s = deps_.letters.Update(tx, letter, changed.columns()); !s) return s;

        // Exactly one of the two branches runs: a status change is logged with its old and new
        // value, and any other update goes straight to the chain. Both come after Update, so that
        // they follow the stored state.
        if (letter.Status != before) {
            if (auto s = LogEvent(tx, {.ActionType = activity::kStatusChanged,
                                       .LetterID = id,
                                       .FromStatus = before,
                                       .ToStatus = letter.Status});
                !s) {
                return s;
            }
        } else if (auto s = deps_.activity.Chain(tx, id); !s) {
            // Other fields changed without a log row; the letter's chain still records the new state.
            return s;
        }
        // A change of nothing concerns nobody.
        if (changed.columns().empty()) return {};
        json::array columns;
        // Sends the column names, not the values: an update of the subject and the due date gives
        // {"changed": ["subject", "due_date"]}.
        for (std::string_view column : changed.columns()) columns.emplace_back(column);
        return deps_.events.Publish(tx, {.Type = std::string(event_type::kLetterUpdated),
                                         .LetterID = id,
                                         .Data = json::object{{"changed", std::move(columns)}},
                                         .Audience = {.RecipientsOf = id}});
    });
    if (!done) return Fail(done.error());
    // Uses the letter as changed in memory, without reading it again; only its attachments,
    // priority and institution are fetched, after the commit.
    return AssembleLetter(ctx, letter);
}

Status LetterProcessorImpl::SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const {
    return deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        // Only the removal of a live letter is announced: removing it again changes nothing.
        auto live = deps_.letters.GetLive(tx, id);
        // "Not found" is an accepted answer here and only means that no event will follow. Any
        // other error ends the transaction before something is written.
        if (!live && !live.error().IsNotFound()) return Fail(live.error());
        if (auto s = deps_.letters.SoftDelete(tx, id); !s) return s;
        if (auto s = LogEvent(tx, {.ActionType = activity::kLetterDeleted, .LetterID = id}); !s) return s;
        // Relies on the read made before SoftDelete; the same read made after it would no longer
        // find the letter live, and no removal would be announced.
        if (!live) return {};
        return deps_.events.Publish(
            tx, {.Type = std::string(event_type::kLetterRemoved), .LetterID = id, .Audience = {.RecipientsOf = id}});
    });
}

Result<LetterVerificationResponse> LetterProcessorImpl::VerifyIncomingLetter(const Context& ctx, const Uuid& id) const {
    LetterVerificationResponse out;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        // The chain, the log rows, the letter and the seals as of one moment.
        if (auto s = deps_.chains.ReadOneSnapshot(tx); !s) return s;
        // The range names just this letter, which is why the first history found below is the one
        // wanted.
        HistoryRange range;
        range.ids = std::vector<Uuid>{id};
        auto histories = deps_.chains.ReadHistories(tx, letter_kind::kIncoming, range);
        if (!histories) return Fail(histories.error());
        // Without a history there is nothing to verify, and an empty result must not pass as a
        // valid letter.
        if (histories->empty()) return Fail(Error::NotFound());
        const LetterHistory& history = histories->front();
        auto seal_list = deps_.chains.ListSeals(tx);
        if (!seal_list) return Fail(seal_list.error());
        std::map<std::int64_t, LetterChainSeal> seals;
        // Keyed by id so that both VerifyHistory and the loop below can find the seal a sealed
        // entry refers to.
        for (auto& s : *seal_list) seals.emplace(s.ID, std::move(s));
        LetterFindings found = VerifyHistory(history, seals);
        out.Rows = static_cast<std::int64_t>(history.Chain.size());
        out.Problems = std::move(found.problems);
        // Findings about the seals are appended after those about the chain. Valid is set only
        // afterwards, so a problem of either kind makes the letter invalid.
        for (auto& s : found.seals) out.Problems.push_back(std::move(s));
        out.Valid = out.Problems.empty();
        // Finds the latest period end among the seals that cover this letter, whatever their
        // order: ends of 31 March, 30 June and 31 May give 30 June. Entries whose seal is not in
        // the list are passed over, and with no match SealedThrough stays unset.
        for (const auto& sealed : history.Sealed) {
            auto it = seals.find(sealed.SealID);
            if (it != seals.end() && (!out.SealedThrough || *out.SealedThrough < it->second.PeriodEnd)) {
                out.SealedThrough = it->second.PeriodEnd;
            }
        }
        return {};
    });
    if (!done) return Fail(done.error());
    return out;
}

// ---- Dispositions ----

Result<ListDispositionsResponse> LetterProcessorImpl::CreateDispositions(
    const Context& ctx, const CreateLetterDispositionRequest& request) const {
    LetterIncomingDisposition disposition;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        const Uuid user = (*caller)->UserID;
        disposition.LetterID = request.LetterID;
        disposition.DepartmentID = request.FromDepartment;
        disposition.Notes = request.Notes;
        disposition.CreatedBy = user;
        // Has to come first: the targets, the selected actions, the log row and the event all use
        // disposition.ID, which is not set before this call.
        if (auto s = deps_.dispositions.Create(tx, disposition); !s) return s;

        std::vector<LetterIncomingDispositionDepartment> targets;
        targets.reserve(request.ToDepartmentIDs.size());
        for (const Uuid& department : request.ToDepartmentIDs) {
            LetterIncomingDispositionDepartment t;
            t.LetterIncomingDispositionID = disposition.ID;
            t.DepartmentID = department;
            targets.push_back(std::move(t));
        }
        // The same vector is used again for the log details, so it must stay intact and in place
        // until then.
        if (auto s = deps_.disposition_departments.CreateBulk(tx, targets); !s) return s;

        // Selected actions are optional; without them the bulk insert is skipped.
        if (!request.SelectedActions.empty()) {
            std::vector<LetterDispositionActionSelection> selections;
            selections.reserve(request.SelectedActions.size());
            for (const auto& a : request.SelectedActions) {
                LetterDispositionActionSelection s;
                s.DispositionID = disposition.ID;
                s.ActionID = a.ActionID;
                s.Note = a.Note;
                s.CreatedBy = user;
                selections.push_back(std::move(s));
            }
            if (auto s = deps_.action_selections.CreateBulk(tx, selections); !s) return s;
        }

        // The log keeps the complete target rows, whereas the event further down carries only the
        // department ids.
        json::array inserted;
        inserted.reserve(targets.size());
        for (const auto& t : targets) inserted.push_back(DispositionDepartmentJson(t));
        if (auto s = LogEvent(tx, {.ActionType = activity::kDispositionCreated,
                                   .LetterID = request.LetterID,
                                   .TargetID = disposition.ID,
                                   .Details = {{"to_department_id", std::move(inserted)}}});
            !s) {
            return s;
        }
        json::object data;
        data.emplace("disposition_id", UuidText(disposition.ID));
        data.emplace("from_department_id", UuidJson(request.FromDepartment));
        json::array to_departments;
        for (const Uuid& department : request.ToDepartmentIDs) to_departments.push_back(UuidJson(department));
        data.emplace("to_department_ids", std::move(to_departments));
        // Goes to the members of the receiving departments, not to the recipients of the letter,
        // since the disposition is addressed to those departments.
        return deps_.events.Publish(tx, {.Type = std::string(event_type::kDispositionCreated),
                                         .ActorUserID = user,
                                         .LetterID = request.LetterID,
                                         .Data = std::move(data),
                                         .Audience = {.MembersOfDepartments = request.ToDepartmentIDs}});
    });
    if (!done) return Fail(done.error());
    ListDispositionsResponse out;
    // The response is a list with one entry however many departments were addressed: a disposition
    // to three departments is one disposition with three target rows.
    out.Dispositions.push_back(DispositionToContract(disposition));
    return out;
}

Result<ListEnhancedDispositionsResponse> LetterProcessorImpl::GetEnhancedDispositionsByLetter(
    const Context& ctx, const Uuid& letter_id) const {
    // The dispositions and discussions are read one after the other, and an error in either fails
    // the request, so a partial listing cannot be mistaken for a complete one.
    auto dispositions = deps_.dispositions.ListByLetter(ctx, letter_id);
    if (!dispositions) return Fail(dispositions.error());
    auto discussions = DiscussionListing(ctx, letter_id);
    if (!discussions) return Fail(discussions.error());
    ListEnhancedDispositionsResponse out;
    out.Dispositions = EnhancedDispositionsWithPreloadedDataToContract(*dispositions);
    out.Discussions = std::move(*discussions);
    return out;
}

// ---- Discussions ----

Result<LetterDiscussionResponse> LetterProcessorImpl::CreateDiscussion(
    const Context& ctx, const Uuid& letter_id, const CreateLetterDiscussionRequest& request) const {
    LetterDiscussion discussion;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        // The id is made here, so it is known for the insert, the log row and the mention event
        // alike.
        discussion.ID = NewUuid();
        discussion.LetterID = letter_id;
        discussion.ParentID = request.ParentID;
        discussion.UserID = (*caller)->UserID;
        discussion.Message = request.Message;
        discussion.Mentions = request.Mentions;
        if (auto s = deps_.discussions.Create(tx, discussion); !s) return s;
        json::object details;
        details.emplace("message", request.Message);
        details.emplace("parent_id",
                        request.ParentID ? json::value(UuidText(*request.ParentID)) : json::value(nullptr));
        if (auto s = LogEvent(tx, {.ActionType = activity::kDiscussionCreated,
                                   .LetterID = letter_id,
                                   .TargetType = std::string(activity::kTargetDiscussion),
                                   .TargetID = discussion.ID,
                                   .Details = std::move(details)});
            !s) {
            return s;
        }
        // Comes last, after the insert and the log row, and its status decides the transaction: if
        // the event cannot be published, the message is not kept either.
        return PublishMention(tx, discussion, MentionedUserIDs(discussion.Mentions));
    });
    if (!done) return Fail(done.error());
    return DiscussionToContract(discussion);
}

Result<LetterDiscussionResponse> LetterProcessorImpl::UpdateDiscussion(
    const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
    const UpdateLetterDiscussionRequest& request) const {
    LetterDiscussion discussion;
    Status done = deps_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        auto found = deps_.discussions.Get(tx, discussion_id);
        if (!found) return Fail(found.error());
        discussion = std::move(*found);
        // A message is changed only by the user who wrote it.
        if (discussion.UserID != (*caller)->UserID) return Fail(Error(ErrorKind::kForbidden, "forbidden"));

        // The old text and mentions are copied before the fields are overwritten; the log row
        // needs the first and the comparison at the end the second.
        const std::string old_message = discussion.Message;
        const std::vector<Uuid> mentioned_before = MentionedUserIDs(discussion.Mentions);
        discussion.Message = request.Message;
        // A request without mentions leaves the stored ones as they are, and then nobody counts as
        // newly mentioned. To change them, a request has to bring the complete new value, because
        // it replaces the old one.
        if (request.Mentions) discussion.Mentions = request.Mentions;
        discussion.EditedAt = Now();
        if (auto s = deps_.discussions.Update(tx, discussion); !s) return s;
        if (auto s = LogEvent(tx, {.ActionType = activity::kDiscussionUpdated,
                                   .LetterID = letter_id,
                                   .TargetType = std::string(activity::kTargetDiscussion),
                                   .TargetID = discussion.ID,
                                   .Details = {{"old_message", old_message}, {"new_message", request.Message}}});
            !s) {
            return s;
        }
        // An edit announces only the users it newly mentions; the others heard of the message already.
        const UuidSet before(mentioned_before.begin(), mentioned_before.end());
        // Mentions of [A, B] edited to [B, C] leave only C here. An edit that merely drops A
        // leaves nothing, and PublishMention then publishes no event.
        std::vector<Uuid> added;
        for (const Uuid& id : MentionedUserIDs(discussion.Mentions)) {
            if (!before.contains(id)) added.push_back(id);
        }
        return PublishMention(tx, discussion, std::move(added));
    });
    if (!done) return Fail(done.error());
    return DiscussionToContract(discussion);
}

}  // namespace kelvora
