#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/processor/letter_chain.hpp"
#include "internal/repository/letter_activity_log_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Action types of the letter activity log.
namespace activity {
inline constexpr std::string_view kLetterCreated = "letter.created";
inline constexpr std::string_view kAttachmentUploaded = "attachment.uploaded";
inline constexpr std::string_view kStatusChanged = "status.changed";
inline constexpr std::string_view kLetterDeleted = "letter.deleted";
inline constexpr std::string_view kDispositionCreated = "disposition.created";
inline constexpr std::string_view kDiscussionCreated = "discussion.created";
inline constexpr std::string_view kDiscussionUpdated = "discussion.updated";
inline constexpr std::string_view kTargetDiscussion = "discussion";
inline constexpr std::string_view kReceiptRead = "receipt.read";
inline constexpr std::string_view kReceiptCompleted = "receipt.completed";
inline constexpr std::string_view kReceiptReopened = "receipt.reopened";
inline constexpr std::string_view kDispositionRead = "disposition.read";
inline constexpr std::string_view kTargetRecipient = "recipient";
inline constexpr std::string_view kTargetDisposition = "disposition";
inline constexpr std::string_view kLetterUpdated = "letter.updated";
inline constexpr std::string_view kLetterApproved = "letter.approved";
inline constexpr std::string_view kLetterSent = "letter.sent";
inline constexpr std::string_view kLetterCancelled = "letter.cancelled";
inline constexpr std::string_view kReplySent = "reply.sent";
inline constexpr std::string_view kCaseFileAdded = "case_file.added";
inline constexpr std::string_view kCaseFileRemoved = "case_file.removed";
inline constexpr std::string_view kTargetOutgoingLetter = "outgoing_letter";
inline constexpr std::string_view kTargetCaseFile = "case_file";
}  // namespace activity

// One row of the letter activity log as its writers describe it; what is left out is stored as null (the
// details as an empty object).
struct ActivityEvent {
    std::string_view ActionType;  // one of the constants above
    Uuid LetterID{};
    std::optional<Uuid> ActorUserID{};
    std::optional<Uuid> ActorDepartmentID{};
    std::optional<std::string> TargetType{};
    std::optional<Uuid> TargetID{};
    std::optional<std::string> FromStatus{};
    std::optional<std::string> ToStatus{};
    json::object Details{};
    LetterKind Kind = LetterKind::kIncoming;  // whose log the row goes to
};

// The one writer of a letter's changes, of both registers: each log row goes in with its chain row, and a
// change without a log row still adds a chain row.
class ActivityLogProcessor {
public:
    virtual ~ActivityLogProcessor() = default;
    // Writes one log row inside the transaction ctx carries, and the letter's next chain row with it; the
    // insert's error is returned unchanged.
    virtual Status Log(const Context& ctx, const ActivityEvent& event) const = 0;
    // The same, as part of a batch, for a letter whose chain the transaction already holds (one it has just
    // created): no lock or read first; `at` moves on by one.
    virtual void LogAt(ChainPosition& at, const ActivityEvent& event, WriteBatch& batch) const = 0;
    // A change of the letter that writes no log row (an update that keeps the status).
    virtual Status Chain(const Context& ctx, const Uuid& letter_id) const = 0;
};

class ActivityLogProcessorImpl : public ActivityLogProcessor {
public:
    explicit ActivityLogProcessorImpl(const LetterChainWriter& chain) : chain_(chain) {}

    Status Log(const Context& ctx, const ActivityEvent& event) const override;
    void LogAt(ChainPosition& at, const ActivityEvent& event, WriteBatch& batch) const override;
    Status Chain(const Context& ctx, const Uuid& letter_id) const override;

private:
    const LetterChainWriter& chain_;
};

}  // namespace kelvora
