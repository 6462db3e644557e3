/*
 * Keeps case files and the letters they hold, and gives each case file it answers with a letter
 * count. A change to an existing file runs in a transaction that takes the file's row through Lock
 * before anything else; adding or removing a letter ends that transaction with a log row on the
 * letter, so link and log share one outcome. Request checks come before any repository call.
 * Update and SetOpen finish by calling Get outside the transaction, so their answer is read back
 * from storage.
 */
#include "internal/processor/case_file_processor.hpp"

#include <boost/container_hash/hash.hpp>
#include <unordered_map>

#include "internal/appcontext/context_info.hpp"
#include "internal/contract/response.hpp"
#include "internal/transformer/letter_outgoing_transformer.hpp"

namespace kelvora {

namespace {

Error Refused(std::string_view text) { return Error::Validation(std::string(text), "400"); }

// Only a not-found error gets the case file's own text; any other error passes through, so a
// failed query is not reported as a missing file.
Error FileNotFoundAs(const Error& e) {
    return e.IsNotFound() ? Error::NotFound(std::string(case_file_error::kNotFound)) : e;
}

// Characters of UTF-8 text: every byte that does not continue a character.
std::size_t Characters(std::string_view text) {
    // Continuation bytes have the form 10xxxxxx, so the mask 0xC0 leaves 0x80 for them alone. "é"
    // is C3 A9: C3 gives C0 and is counted, A9 gives 80 and is not, so the result is 1 where
    // size() is 2.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

// Asks for the counts of the whole list in one call and matches them by ID, so the answers keep
// the order of files whatever order the counts come in. A file without an entry is answered with
// 0.
Result<std::vector<CaseFileResponse>> CaseFileProcessorImpl::WithCounts(const Context& ctx,
                                                                        const std::vector<CaseFile>& files) const {
    std::vector<Uuid> ids;
    ids.reserve(files.size());
    for (const auto& f : files) ids.push_back(f.ID);
    auto counts = d_.files.LetterCounts(ctx, ids);
    if (!counts) return Fail(counts.error());
    std::unordered_map<Uuid, std::int64_t, boost::hash<Uuid>> by_id(counts->begin(), counts->end());
    std::vector<CaseFileResponse> out;
    out.reserve(files.size());
    for (const auto& f : files) {
        auto n = by_id.find(f.ID);
        out.push_back(CaseFileToContract(f, n == by_id.end() ? 0 : n->second));
    }
    return out;
}

Result<CaseFileEntry> CaseFileProcessorImpl::LiveLetter(const Context& ctx, LetterKind kind,
                                                        const Uuid& letter_id) const {
    auto missing = [](const Error& e) {
        return e.IsNotFound() ? Error::NotFound(std::string(case_file_error::kLetterNotFound)) : e;
    };
    if (kind == LetterKind::kIncoming) {
        auto l = d_.incoming.GetLive(ctx, letter_id);
        if (!l) return Fail(missing(l.error()));
        return CaseFileEntry{
            std::string(LetterKindName(kind)), l->ID, l->LetterNumber, l->Subject, l->Status, l->ReceivedDate};
    }
    auto l = d_.outgoing.GetLive(ctx, letter_id);
    if (!l) return Fail(missing(l.error()));
    // An outgoing letter not yet sent has no SentAt and is listed under its creation time.
    return CaseFileEntry{std::string(LetterKindName(kind)), l->ID, l->LetterNumber, l->Subject, l->Status,
                         l->SentAt.value_or(l->CreatedAt)};
}

// The context must be that of a transaction, since the row lock lasts no longer than the
// transaction that takes it.
Result<CaseFile> CaseFileProcessorImpl::Lock(const Context& tx, const Uuid& id, bool open) const {
    auto file = d_.files.GetForUpdate(tx, id);
    if (!file) return Fail(FileNotFoundAs(file.error()));
    // Checked on the locked row, so the file cannot be closed between this test and the write that
    // follows.
    if (open && file->Status != case_file_status::kOpen) {
        return Fail(Error::Conflict(std::string(case_file_error::kClosed)));
    }
    return file;
}

// Writes one activity row on the letter, not on the file; the file appears as the row's target
// and, with its code, in the details. The transaction of the change returns this status, so a
// missing caller or a failed insert fails the change as well.
Status CaseFileProcessorImpl::LogOnLetter(const Context& tx, LetterKind kind, const Uuid& letter_id,
                                          std::string_view action_type, const CaseFile& file) const {
    auto caller = CallerOf(tx);
    if (!caller) return Fail(caller.error());
    return d_.activity.Log(tx, {.ActionType = action_type,
                                .LetterID = letter_id,
                                .ActorUserID = (*caller)->UserID,
                                .TargetType = std::string(activity::kTargetCaseFile),
                                .TargetID = file.ID,
                                .Details = json::object{{"case_file_id", UuidText(file.ID)}, {"code", file.Code}},
                                .Kind = kind});
}

Result<CaseFileResponse> CaseFileProcessorImpl::Create(const Context& ctx, const CreateCaseFileRequest& request) const {
    if (request.Code.empty()) return Fail(Refused(case_file_error::kCodeRequired));
    if (Characters(request.Code) > kCaseFileCodeMax) return Fail(Refused(case_file_error::kCodeTooLong));
    if (request.Title.empty()) return Fail(Refused(case_file_error::kTitleRequired));
    CaseFile file;
    file.Code = request.Code;
    file.Title = request.Title;
    file.Description = request.Description;
    file.DepartmentID = request.DepartmentID;
    file.Status = std::string(case_file_status::kOpen);
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    file.CreatedBy = (*caller)->UserID;
    // No lookup for the code comes first: the unique constraint decides, so of two requests
    // creating the same code at once one gets the conflict.
    if (auto s = d_.files.Create(ctx, file); !s) {
        if (s.error().IsUniqueViolation()) return Fail(Error::Conflict(std::string(case_file_error::kCodeExists)));
        return Fail(s.error());
    }
    // A new file holds no letters, so the count is 0 without a query.
    return CaseFileToContract(file, 0);
}

Result<CaseFileResponse> CaseFileProcessorImpl::Get(const Context& ctx, const Uuid& id) const {
    auto file = d_.files.Get(ctx, id);
    if (!file) return Fail(FileNotFoundAs(file.error()));
    auto answers = WithCounts(ctx, {*file});
    if (!answers) return Fail(answers.error());
    return std::move(answers->front());
}

Result<ListCaseFilesResponse> CaseFileProcessorImpl::List(const Context& ctx,
                                                          const ListCaseFilesRequest& request) const {
    // The normalized page and limit serve both the query and the pagination in the answer, so the
    // client sees the values applied, not the ones it sent.
    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    auto found = d_.files.List(
        ctx, {.Status = request.Status, .Query = request.Query, .Limit = limit, .Offset = PageOffset(page, limit)});
    if (!found) return Fail(found.error());
    auto files = WithCounts(ctx, found->Files);
    if (!files) return Fail(files.error());
    return ListCaseFilesResponse{std::move(*files), PaginationResponse::Make(found->Total, page, limit)};
}

// A field absent from the request keeps its column. An empty title is refused, while an empty
// description is written as given.
Result<CaseFileResponse> CaseFileProcessorImpl::Update(const Context& ctx, const Uuid& id,
                                                       const UpdateCaseFileRequest& request) const {
    if (request.Title && request.Title->empty()) return Fail(Refused(case_file_error::kTitleRequired));
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        // With open false the lock also accepts a closed file, so title and description can still
        // be edited after closing.
        auto file = Lock(tx, id, false);
        if (!file) return Fail(file.error());
        record::Assignments values;
        if (request.Title) values.emplace_back("title", Param(*request.Title));
        if (request.Description) values.emplace_back("description", Param(*request.Description));
        auto written = d_.files.UpdateColumns(tx, id, values);
        if (!written) return Fail(written.error());
        return {};
    });
    if (!done) return Fail(done.error());
    return Get(ctx, id);
}

Result<CaseFileResponse> CaseFileProcessorImpl::SetOpen(const Context& ctx, const Uuid& id, bool open) const {
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto file = Lock(tx, id, false);
        if (!file) return Fail(file.error());
        const std::string_view status = open ? case_file_status::kOpen : case_file_status::kClosed;
        // Closing a closed file or reopening an open one succeeds without a write, so a repeated
        // close keeps the first closed_at.
        if (file->Status == status) return {};
        // Status and closed_at change in one update, so the two cannot drift apart.
        auto written = d_.files.UpdateColumns(
            tx, id, {{"status", Param(status)}, {"closed_at", open ? ParamValue() : Param(Now())}});
        if (!written) return Fail(written.error());
        return {};
    });
    if (!done) return Fail(done.error());
    return Get(ctx, id);
}

Result<CaseFileLetterResponse> CaseFileProcessorImpl::AddLetter(const Context& ctx, const Uuid& id,
                                                                const AddCaseFileLetterRequest& request) const {
    const auto kind = ParseLetterKind(request.Kind);
    if (!kind) return Fail(Refused(case_file_error::kInvalidKind));
    CaseFileEntry entry;
    Status done = d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto file = Lock(tx, id, true);
        if (!file) return Fail(file.error());
        auto letter = LiveLetter(tx, *kind, request.LetterID);
        if (!letter) return Fail(letter.error());
        entry = std::move(*letter);
        auto caller = CallerOf(tx);
        if (!caller) return Fail(caller.error());
        CaseFileLetter link{.CaseFileID = id,
                            .LetterKind = std::string(LetterKindName(*kind)),
                            .LetterID = request.LetterID,
                            .AddedBy = (*caller)->UserID};
        auto added = d_.files.AddLetter(tx, link);
        if (!added) return Fail(added.error());
        // False means that the file already holds the letter; returning here skips the log, so a
        // repeated add leaves no second log row.
        if (!*added) return Fail(Error::Conflict(std::string(case_file_error::kAlreadyHeld)));
        return LogOnLetter(tx, *kind, request.LetterID, activity::kCaseFileAdded, *file);
    });
    if (!done) return Fail(done.error());
    return CaseFileEntryToContract(entry);
}

// Unlike AddLetter this does not look for a live letter first; the link is sought by kind and ID
// alone.
Status CaseFileProcessorImpl::RemoveLetter(const Context& ctx, const Uuid& id, std::string_view kind_text,
                                           const Uuid& letter_id) const {
    const auto kind = ParseLetterKind(kind_text);
    if (!kind) return Fail(Refused(case_file_error::kInvalidKind));
    return d_.tx.WithTransaction(ctx, [&](const Context& tx) -> Status {
        auto file = Lock(tx, id, true);
        if (!file) return Fail(file.error());
        auto removed = d_.files.RemoveLetter(tx, id, *kind, letter_id);
        if (!removed) return Fail(removed.error());
        if (!*removed) return Fail(Error::NotFound(std::string(case_file_error::kNotHeld)));
        return LogOnLetter(tx, *kind, letter_id, activity::kCaseFileRemoved, *file);
    });
}

Result<ListCaseFileLettersResponse> CaseFileProcessorImpl::Letters(const Context& ctx, const Uuid& id) const {
    // Without this read an unknown file would be answered with an empty list instead of not found.
    if (auto file = d_.files.Get(ctx, id); !file) return Fail(FileNotFoundAs(file.error()));
    auto entries = d_.files.Letters(ctx, id);
    if (!entries) return Fail(entries.error());
    ListCaseFileLettersResponse out;
    out.Letters.reserve(entries->size());
    for (const auto& e : *entries) out.Letters.push_back(CaseFileEntryToContract(e));
    return out;
}

Result<CaseFilesOfLetterResponse> CaseFileProcessorImpl::OfLetter(const Context& ctx, LetterKind kind,
                                                                  const Uuid& letter_id) const {
    if (auto letter = LiveLetter(ctx, kind, letter_id); !letter) return Fail(letter.error());
    auto files = d_.files.HoldingLetter(ctx, kind, letter_id);
    if (!files) return Fail(files.error());
    auto answers = WithCounts(ctx, *files);
    if (!answers) return Fail(answers.error());
    return CaseFilesOfLetterResponse{std::move(*answers)};
}

}  // namespace kelvora
