/*
 * Keeps the extracted text of letter attachments in attachment_texts, whose rows also serve as a
 * job queue. Claim takes one due row for an owner until a given time and returns it as a Job;
 * Finish or Release ends that claim. The job key carries the letter kind and attachment ID between
 * these calls, and the owner must be the same in each, because the closing statements match on
 * claimed_by. Requeue puts rows back in the queue, while File and Get serve the source file's
 * details and the stored text.
 */
#include "internal/repository/attachment_text_repository.hpp"

#include <any>

#include "internal/db/codec.hpp"
#include "internal/repository/job_bookkeeping.hpp"

namespace kelvora {

namespace {

// The due row with the earliest attempt, skipping rows another claim is taking; the claim commits with
// the statement, so the extraction holds no lock.
constexpr std::string_view kClaim =
    "UPDATE attachment_texts t SET claimed_by = $1, claimed_until = $3, attempts = t.attempts + 1 "
    "FROM (SELECT letter_kind, attachment_id FROM attachment_texts WHERE status = 'pending' "
    "AND next_attempt_at <= $2 AND (claimed_until IS NULL OR claimed_until <= $2) ORDER BY next_attempt_at "
    "LIMIT 1 FOR UPDATE SKIP LOCKED) due "
    "WHERE t.letter_kind = due.letter_kind AND t.attachment_id = due.attachment_id "
    "RETURNING t.letter_kind, t.attachment_id, t.attempts, t.created_at";

// An outcome without findings (the attachment is gone, or the job failed for good): a job that failed
// for good loses its words.
constexpr std::string_view kFinish =
    "UPDATE attachment_texts SET "
    "status = CASE WHEN $4 = 'done' THEN status ELSE $4 END, "
    "reason = CASE WHEN $4 = 'done' THEN reason ELSE $5 END, "
    "document = CASE WHEN $4 = 'failed' THEN NULL ELSE document END, "
    "next_attempt_at = COALESCE($6, next_attempt_at), claimed_by = NULL, claimed_until = NULL "
    "WHERE letter_kind = $1 AND attachment_id = $2 AND claimed_by = $3";

// A finished job's findings and the end of its claim in one statement.
constexpr std::string_view kFinishFound =
    "UPDATE attachment_texts SET status = $4, reason = $5, sha256 = $6, content = $7, ocr_languages = $8, "
    "document = CASE WHEN $4 = 'done' THEN attachment_text_vector($7) END, extracted_at = $9, "
    "claimed_by = NULL, claimed_until = NULL "
    "WHERE letter_kind = $1 AND attachment_id = $2 AND claimed_by = $3";

// Takes back the attempt that the claim counted: a row claimed at 2 attempts goes to 3 and returns
// to 2, so a released job has not used up a try.
constexpr std::string_view kRelease =
    "UPDATE attachment_texts SET claimed_by = NULL, claimed_until = NULL, attempts = attempts - 1 "
    "WHERE letter_kind = $1 AND attachment_id = $2 AND claimed_by = $3";

// A table name cannot be a bound parameter, so each letter kind has its own statement. Both list
// the same columns in the same order, since File reads them by position.
constexpr std::string_view kFileIncoming =
    "SELECT file_url, file_name, file_type FROM letter_incoming_attachments WHERE id = $1";
constexpr std::string_view kFileOutgoing =
    "SELECT file_url, file_name, file_type FROM letter_outgoing_attachments WHERE id = $1";

// Only an attachment of a live letter: its text is seen where the letter is.
constexpr std::string_view kGetIncoming =
    "SELECT t.letter_kind, t.attachment_id, t.letter_id, t.status, t.reason, t.sha256, t.content, "
    "t.ocr_languages, t.attempts, t.extracted_at, a.file_name FROM attachment_texts t "
    "JOIN letter_incoming_attachments a ON a.id = t.attachment_id "
    "JOIN letters_incoming l ON l.id = a.letter_id AND l.deleted_at IS NULL "
    "WHERE t.letter_kind = 'incoming' AND t.attachment_id = $2 AND a.letter_id = $1";
// The column list must stay in step with kGetIncoming, because Get decodes either result with the
// same positions.
constexpr std::string_view kGetOutgoing =
    "SELECT t.letter_kind, t.attachment_id, t.letter_id, t.status, t.reason, t.sha256, t.content, "
    "t.ocr_languages, t.attempts, t.extracted_at, a.file_name FROM attachment_texts t "
    "JOIN letter_outgoing_attachments a ON a.id = t.attachment_id "
    "JOIN letters_outgoing l ON l.id = a.letter_id AND l.deleted_at IS NULL "
    "WHERE t.letter_kind = 'outgoing' AND t.attachment_id = $2 AND a.letter_id = $1";

// The words found so far stay searchable until the new text replaces them.
constexpr std::string_view kRequeue =
    "UPDATE attachment_texts SET status = 'pending', attempts = 0, next_attempt_at = $1, created_at = $1, "
    "claimed_by = NULL, claimed_until = NULL "
    "WHERE CASE $2 WHEN 'all' THEN true "
    "WHEN 'recognised' THEN ocr_languages IS NOT NULL AND ocr_languages <> $3 "
    "ELSE status = 'failed' END";

// These words are the ones kRequeue compares $2 with. Failed is also the fallback here, matching
// the ELSE branch of that statement.
std::string_view ScopeText(ReextractScope scope) {
    switch (scope) {
        case ReextractScope::kAll:
            return "all";
        case ReextractScope::kRecognised:
            return "recognised";
        case ReextractScope::kFailed:
            break;
    }
    return "failed";
}

// kFinish compares this text with 'done' and 'failed', so the status constants must keep those
// spellings. For 'done' it leaves the stored status and reason as they are.
std::string_view StateText(JobState state) {
    switch (state) {
        case JobState::kDone:
            return attachment_text_status::kDone;
        case JobState::kFailed:
            return attachment_text_status::kFailed;
        case JobState::kPending:
            break;
    }
    return attachment_text_status::kPending;
}

// The callers choose a statement by testing for "incoming" alone. Without this check any other
// text would be looked up among the outgoing attachments.
Status CheckKind(std::string_view letter_kind) {
    if (letter_kind != "incoming" && letter_kind != "outgoing") return Fail(Error::Internal("invalid letter kind"));
    return {};
}

}  // namespace

// The kind, a slash and the UUID text, as in "incoming/" followed by the ID.
// ParseAttachmentTextKey must be changed together with this.
std::string AttachmentTextKey(std::string_view letter_kind, const Uuid& attachment_id) {
    return std::string(letter_kind) + "/" + UuidText(attachment_id);
}

// Splits at the first slash, which is enough because neither valid kind contains one. A missing
// slash, an unknown kind and a malformed ID all give the same error.
Result<std::pair<std::string, Uuid>> ParseAttachmentTextKey(std::string_view key) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return Fail(Error::Internal("invalid extraction job key"));
    const std::string kind(key.substr(0, slash));
    if (!CheckKind(kind)) return Fail(Error::Internal("invalid extraction job key"));
    auto id = ParseUuid(key.substr(slash + 1));
    if (!id) return Fail(Error::Internal("invalid extraction job key"));
    return std::pair<std::string, Uuid>(kind, *id);
}

// A claim is a lease: a row claimed until 12:05 is passed over at 12:04 and can be claimed again
// at 12:05 if it is still pending, so a worker that died does not block it. The attempt number
// returned already includes this claim, so a row with 0 attempts comes back as attempt 1.
Result<std::optional<Job>> AttachmentTextRepositoryImpl::Claim(const Context& ctx, std::string_view owner,
                                                               const Time& now, const Time& claimed_until) const {
    auto rows = ExecJobBookkeeping(ctx, db_, kClaim, {Param(owner), Param(now), Param(claimed_until)});
    if (!rows) return Fail(rows.error());
    // Nothing due is a normal result, told apart from an error by an empty optional.
    if (rows->empty()) return std::optional<Job>();
    std::string kind;
    Uuid id{};
    Job job;
    // The positions follow the RETURNING list of kClaim.
    if (auto s = ReadValue(rows->Raw(0, 0), kind); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 1), id); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 2), job.Attempt); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 3), job.CreatedAt); !s) return Fail(s.error());
    job.Key = AttachmentTextKey(kind, id);
    return std::optional<Job>(std::move(job));
}

// Closes the claim in one of two ways, depending on whether the job brought findings. The result
// is false when no row matched, for example because the claim ran out and another owner took the
// row; nothing is written then, so a late worker cannot overwrite the newer one.
Result<bool> AttachmentTextRepositoryImpl::Finish(const Context& ctx, const Job& job, std::string_view owner,
                                                  const JobResult& result) const {
    auto key = ParseAttachmentTextKey(job.Key);
    if (!key) return Fail(key.error());
    // The pointer form of any_cast gives null instead of throwing when Found is empty or holds
    // another type. With findings, the status and reason come from them, and result.State, Error
    // and NextAttemptAt are not used.
    if (const auto* found = std::any_cast<AttachmentTextOutcome>(&result.Found)) {
        auto rows = ExecJobBookkeeping(
            ctx, db_, kFinishFound,
            {Param(key->first), Param(key->second), Param(owner), Param(found->Status), Param(found->Reason),
             Param(found->Sha256), Param(found->Content), Param(found->OcrLanguages), Param(found->ExtractedAt)});
        if (!rows) return Fail(rows.error());
        return rows->affected() > 0;
    }
    // An empty error text is stored as NULL and not as an empty reason.
    std::optional<std::string> error;
    if (!result.Error.empty()) error = result.Error;
    // With kPending this is a retry: the row stays 'pending', takes the error as its reason and is
    // due again at NextAttemptAt, with its attempts kept. A null time leaves next_attempt_at
    // unchanged.
    auto rows = ExecJobBookkeeping(ctx, db_, kFinish,
                                   {Param(key->first), Param(key->second), Param(owner), Param(StateText(result.State)),
                                    Param(error), Param(result.NextAttemptAt)});
    if (!rows) return Fail(rows.error());
    return rows->affected() > 0;
}

// Succeeds even when no row matched, so unlike Finish it does not tell the caller that the claim
// had already been lost.
Status AttachmentTextRepositoryImpl::Release(const Context& ctx, const Job& job, std::string_view owner) const {
    auto key = ParseAttachmentTextKey(job.Key);
    if (!key) return Fail(key.error());
    auto rows = ExecJobBookkeeping(ctx, db_, kRelease, {Param(key->first), Param(key->second), Param(owner)});
    if (!rows) return Fail(rows.error());
    return {};
}

Result<AttachmentFile> AttachmentTextRepositoryImpl::File(const Context& ctx, std::string_view letter_kind,
                                                          const Uuid& attachment_id) const {
    if (auto s = CheckKind(letter_kind); !s) return Fail(s.error());
    auto rows = db_.Read(ctx, letter_kind == "incoming" ? kFileIncoming : kFileOutgoing, {Param(attachment_id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    AttachmentFile file;
    if (auto s = ReadValue(rows->Raw(0, 0), file.FileURL); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 1), file.FileName); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 2), file.FileType); !s) return Fail(s.error());
    return file;
}

Result<AttachmentText> AttachmentTextRepositoryImpl::Get(const Context& ctx, std::string_view letter_kind,
                                                         const Uuid& letter_id, const Uuid& attachment_id) const {
    if (auto s = CheckKind(letter_kind); !s) return Fail(s.error());
    // The letter ID is $1 and the attachment ID $2 in both statements. An attachment that belongs
    // to another letter, or whose letter is deleted, yields no row and so ends as not found.
    auto rows = db_.Read(ctx, letter_kind == "incoming" ? kGetIncoming : kGetOutgoing,
                         {Param(letter_id), Param(attachment_id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    AttachmentText t;
    // The positions follow the select list. The last one, the file name, comes from the joined
    // attachment table and the rest from attachment_texts.
    if (auto s = ReadValue(rows->Raw(0, 0), t.LetterKind); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 1), t.AttachmentID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 2), t.LetterID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 3), t.Status); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 4), t.Reason); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 5), t.Sha256); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 6), t.Content); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 7), t.OcrLanguages); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 8), t.Attempts); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 9), t.ExtractedAt); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 10), t.FileName); !s) return Fail(s.error());
    return t;
}

// Returns how many rows were put back. Attempts start again from 0 and claims are cleared, so a
// worker still busy with such a row finds its claim gone when it calls Finish.
Result<std::int64_t> AttachmentTextRepositoryImpl::Requeue(const Context& ctx, ReextractScope scope,
                                                           std::string_view ocr_languages, const Time& now) const {
    // The languages matter to the 'recognised' scope alone: a row read with "eng" is requeued when
    // "eng+deu" is passed and left alone when "eng" is. Rows with no languages stored are skipped
    // by that scope.
    auto rows = db_.Exec(ctx, kRequeue, {Param(now), Param(ScopeText(scope)), Param(ocr_languages)});
    if (!rows) return Fail(rows.error());
    return static_cast<std::int64_t>(rows->affected());
}

}  // namespace kelvora
