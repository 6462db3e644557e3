#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/processor/letter_chain.hpp"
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
}  // namespace activity

// The one writer of a letter's changes: each log row goes in with its chain row, and a change without a
// log row still adds a chain row.
class ActivityLogProcessor {
public:
    virtual ~ActivityLogProcessor() = default;
    // Writes one log row with the context map copied from `details`, inside the transaction ctx
    // carries, and the letter's next chain row with it; the insert's error is returned unchanged.
    virtual Status Log(const Context& ctx, std::string_view action_type, std::optional<Uuid> actor_user_id,
                       std::optional<Uuid> actor_department_id, std::optional<std::string> target_type,
                       std::optional<Uuid> target_id, std::optional<std::string> from_status,
                       std::optional<std::string> to_status, const json::object& details,
                       const Uuid& letter_id) const = 0;
    // The same for a letter whose chain the transaction already holds (one it has just created): no
    // lock or read first; `at` moves on by one.
    virtual Status LogAt(const Context& ctx, ChainPosition& at, LetterIncomingActivityLog log) const = 0;
    // A change of the letter that writes no log row (an update that keeps the status).
    virtual Status Chain(const Context& ctx, const Uuid& letter_id) const = 0;
};

class ActivityLogProcessorImpl : public ActivityLogProcessor {
public:
    explicit ActivityLogProcessorImpl(const LetterChainWriter& chain) : chain_(chain) {}

    Status Log(const Context& ctx, std::string_view action_type, std::optional<Uuid> actor_user_id,
               std::optional<Uuid> actor_department_id, std::optional<std::string> target_type,
               std::optional<Uuid> target_id, std::optional<std::string> from_status,
               std::optional<std::string> to_status, const json::object& details, const Uuid& letter_id) const override;
    Status LogAt(const Context& ctx, ChainPosition& at, LetterIncomingActivityLog log) const override;
    Status Chain(const Context& ctx, const Uuid& letter_id) const override;

private:
    const LetterChainWriter& chain_;
};

}  // namespace kelvora
