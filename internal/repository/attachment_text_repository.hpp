#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/attachment_text.hpp"
#include "internal/jobs/job_queue.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// The key of an extraction job as the job queue carries it: "<letter kind>/<attachment id>".
std::string AttachmentTextKey(std::string_view letter_kind, const Uuid& attachment_id);
Result<std::pair<std::string, Uuid>> ParseAttachmentTextKey(std::string_view key);

// What a job leaves in its row: the handler's JobOutcome::DoneWith carries it to Finish.
struct AttachmentTextOutcome {
    std::string_view Status;  // attachment_text_status: done, failed or external
    std::optional<std::string> Reason;
    std::optional<std::string> Sha256;
    std::optional<std::string> Content;
    std::optional<std::string> OcrLanguages;
    Time ExtractedAt{};
};

// Which rows a re-extraction queues again.
enum class ReextractScope {
    kAll,
    kRecognised,  // those read by text recognition in other languages than the given ones
    kFailed,
};

// Table attachment_texts, a job queue: rows are written by triggers in the transaction that stores
// an attachment; the letter's search document follows the row's words by a trigger too.
class AttachmentTextRepository : public JobStore {
public:
    // The attachment a job reads; "record not found" when it is gone.
    virtual Result<AttachmentFile> File(const Context& ctx, std::string_view letter_kind,
                                        const Uuid& attachment_id) const = 0;
    // The row of an attachment of this letter; "record not found" when there is none.
    virtual Result<AttachmentText> Get(const Context& ctx, std::string_view letter_kind, const Uuid& letter_id,
                                       const Uuid& attachment_id) const = 0;
    // Makes the chosen rows due again; the count of rows queued.
    virtual Result<std::int64_t> Requeue(const Context& ctx, ReextractScope scope, std::string_view ocr_languages,
                                         const Time& now) const = 0;
};

class AttachmentTextRepositoryImpl final : public AttachmentTextRepository {
public:
    explicit AttachmentTextRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::optional<Job>> Claim(const Context& ctx, std::string_view owner, const Time& now,
                                     const Time& claimed_until) const override;
    Result<bool> Finish(const Context& ctx, const Job& job, std::string_view owner,
                        const JobResult& result) const override;
    Status Release(const Context& ctx, const Job& job, std::string_view owner) const override;
    Result<AttachmentFile> File(const Context& ctx, std::string_view letter_kind,
                                const Uuid& attachment_id) const override;
    Result<AttachmentText> Get(const Context& ctx, std::string_view letter_kind, const Uuid& letter_id,
                               const Uuid& attachment_id) const override;
    Result<std::int64_t> Requeue(const Context& ctx, ReextractScope scope, std::string_view ocr_languages,
                                 const Time& now) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
