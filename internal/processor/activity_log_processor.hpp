#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/repository/letter_incoming_activity_log_repository.hpp"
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

// One log row of a letter of either register.
struct ActivityEntry {
    LetterKind kind = LetterKind::kIncoming;
    Uuid letter_id{};
    std::string_view action_type;
    std::optional<Uuid> actor_user_id;
    std::optional<Uuid> actor_department_id;
    std::optional<std::string> target_type;
    std::optional<Uuid> target_id;
    std::optional<std::string> from_status;
    std::optional<std::string> to_status;
    json::object details;  // copied into the row's context, which is always an object
};

class ActivityLogProcessor {
public:
    virtual ~ActivityLogProcessor() = default;
    // The one writer of both registers' logs: one row into the log of the entry's register, inside the
    // transaction ctx carries; the insert's error is returned unchanged.
    virtual Status Write(const Context& ctx, const ActivityEntry& entry) const = 0;
    // A row of an incoming letter's log.
    Status Log(const Context& ctx, std::string_view action_type, std::optional<Uuid> actor_user_id,
               std::optional<Uuid> actor_department_id, std::optional<std::string> target_type,
               std::optional<Uuid> target_id, std::optional<std::string> from_status,
               std::optional<std::string> to_status, const json::object& details, const Uuid& letter_id) const {
        return Write(ctx, ActivityEntry{.kind = LetterKind::kIncoming,
                                        .letter_id = letter_id,
                                        .action_type = action_type,
                                        .actor_user_id = actor_user_id,
                                        .actor_department_id = actor_department_id,
                                        .target_type = std::move(target_type),
                                        .target_id = target_id,
                                        .from_status = std::move(from_status),
                                        .to_status = std::move(to_status),
                                        .details = details});
    }
};

class ActivityLogProcessorImpl : public ActivityLogProcessor {
public:
    explicit ActivityLogProcessorImpl(const LetterIncomingActivityLogRepository& repository)
        : repository_(repository) {}

    Status Write(const Context& ctx, const ActivityEntry& entry) const override;

private:
    const LetterIncomingActivityLogRepository& repository_;
};

}  // namespace kelvora
