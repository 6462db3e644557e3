#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/processor/event_publisher.hpp"
#include "internal/repository/app_setting_repository.hpp"
#include "internal/repository/letter_activity_log_repository.hpp"
#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The texts of the outgoing register's refusals.
namespace outgoing_error {
inline constexpr std::string_view kLetterNotFound = "letter not found";
inline constexpr std::string_view kSubjectRequired = "subject is required";
inline constexpr std::string_view kInvalidInReplyTo = "invalid in_reply_to";
inline constexpr std::string_view kNotADraft = "letter is not a draft";
inline constexpr std::string_view kNotTheAuthor = "not the author of this letter";
inline constexpr std::string_view kOnlyDraftsRemoved = "only drafts can be removed";
inline constexpr std::string_view kNotApproved = "letter is not approved";
inline constexpr std::string_view kInvalidSentVia = "invalid sent_via";
inline constexpr std::string_view kReasonRequired = "reason is required";
inline constexpr std::string_view kCannotCancel = "letter cannot be cancelled";
}  // namespace outgoing_error

// The permission that approves outgoing letters; its holders may also change others' drafts.
inline constexpr std::string_view kOutgoingApprovePermission = "letter.outgoing.approve";

// The settings rows of outgoing numbering.
inline constexpr std::string_view kOutgoingPrefixKey = "OUTGOING_LETTER_PREFIX";
inline constexpr std::string_view kOutgoingSequenceKey = "OUTGOING_LETTER_SEQUENCE";
inline constexpr std::string_view kDefaultOutgoingPrefix = "OUT";

// The number an approval gives: n restarts at 1 with each calendar year of the configured zone.
struct OutgoingNumber {
    std::int64_t n = 0;
    int year = 0;
};
// From the sequence row ({"value": n, "year": Y}) and the year now. A later year starts at 1; the same
// year, or a row without a year, counts on; a row ahead of the clock (another instance's clock, just past
// midnight) keeps its year and counts on, so that no number is ever given twice.
OutgoingNumber NextOutgoingNumber(const JSONB& sequence, int year_now);
// Prefix + n as %04d (wider when it must be) + "/" + year: OUT0001/2027.
std::string FormatOutgoingNumber(std::string_view prefix, const OutgoingNumber& number);

// The outgoing register's workflows. Every change of a letter runs in one transaction with its log rows.
class LetterOutgoingProcessor {
public:
    virtual ~LetterOutgoingProcessor() = default;

    virtual Result<OutgoingLetterResponse> Create(const Context& ctx,
                                                  const CreateOutgoingLetterRequest& request) const = 0;
    virtual Result<OutgoingLetterResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListOutgoingLettersResponse> List(const Context& ctx,
                                                     const ListOutgoingLettersRequest& request) const = 0;
    // A draft is changed or removed by its author, or by a holder of the approval permission.
    virtual Result<OutgoingLetterResponse> Update(const Context& ctx, const Uuid& id,
                                                  const UpdateOutgoingLetterRequest& request) const = 0;
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<OutgoingLetterResponse> Approve(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<OutgoingLetterResponse> Send(const Context& ctx, const Uuid& id,
                                                const SendOutgoingLetterRequest& request) const = 0;
    virtual Result<OutgoingLetterResponse> Cancel(const Context& ctx, const Uuid& id,
                                                  const CancelOutgoingLetterRequest& request) const = 0;
    virtual Result<ListActivityResponse> Activity(const Context& ctx, const Uuid& id) const = 0;
    // The live outgoing letters answering a live incoming letter.
    virtual Result<ListRepliesResponse> Replies(const Context& ctx, const Uuid& incoming_id) const = 0;
};

// What LetterOutgoingProcessorImpl works with; all of it lives as long as the process.
struct LetterOutgoingProcessorDeps {
    const LetterOutgoingRepository& letters;
    const LetterIncomingAttachmentRepository& attachments;  // the outgoing register's
    const LetterIncomingRepository& incoming;
    const AppSettingRepository& settings;
    const LetterPageRepository& references;
    const LetterActivityLogRepository& logs;
    const TxManager& tx;
    const ActivityLogProcessor& activity;
    const EventPublisher& events;  // the change's event, its transaction's last statement
    std::string time_zone;         // letters.time-zone: the zone whose calendar year numbers run in
};

class LetterOutgoingProcessorImpl final : public LetterOutgoingProcessor {
public:
    explicit LetterOutgoingProcessorImpl(LetterOutgoingProcessorDeps deps) : d_(std::move(deps)) {}

    Result<OutgoingLetterResponse> Create(const Context& ctx,
                                          const CreateOutgoingLetterRequest& request) const override;
    Result<OutgoingLetterResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<ListOutgoingLettersResponse> List(const Context& ctx,
                                             const ListOutgoingLettersRequest& request) const override;
    Result<OutgoingLetterResponse> Update(const Context& ctx, const Uuid& id,
                                          const UpdateOutgoingLetterRequest& request) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;
    Result<OutgoingLetterResponse> Approve(const Context& ctx, const Uuid& id) const override;
    Result<OutgoingLetterResponse> Send(const Context& ctx, const Uuid& id,
                                        const SendOutgoingLetterRequest& request) const override;
    Result<OutgoingLetterResponse> Cancel(const Context& ctx, const Uuid& id,
                                          const CancelOutgoingLetterRequest& request) const override;
    Result<ListActivityResponse> Activity(const Context& ctx, const Uuid& id) const override;
    Result<ListRepliesResponse> Replies(const Context& ctx, const Uuid& incoming_id) const override;

private:
    // The letters as answers, with their attachments, replied letters, priorities and institutions read
    // for all of them at once.
    Result<std::vector<OutgoingLetterResponse>> Assemble(const Context& ctx,
                                                         const std::vector<LetterOutgoing>& letters) const;
    Result<OutgoingLetterResponse> AssembleOne(const Context& ctx, const LetterOutgoing& letter) const;
    // The live letter locked for a change, or "letter not found".
    Result<LetterOutgoing> Lock(const Context& tx, const Uuid& id) const;
    // The checked ids of "in_reply_to": each must name a live incoming letter.
    Result<std::vector<Uuid>> ReplyIDs(const Context& tx, const json::value& in_reply_to) const;
    // One row of the outgoing letter's log by the caller.
    Status LogEvent(const Context& tx, const Uuid& letter_id, std::string_view action_type,
                    std::optional<std::string> from_status, std::optional<std::string> to_status,
                    json::object details) const;

    LetterOutgoingProcessorDeps d_;
};

}  // namespace kelvora
