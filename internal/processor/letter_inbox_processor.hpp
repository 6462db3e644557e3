#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter_inbox.hpp"
#include "internal/db/db.hpp"
#include "internal/db/transaction.hpp"
#include "internal/processor/activity_log_processor.hpp"
#include "internal/processor/event_publisher.hpp"
#include "internal/repository/letter_inbox_repository.hpp"
#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/letter_incoming_disposition_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

enum class ReceiptAction { kRead, kComplete, kReopen };

// The caller's side of the register: the inbox, the receipts and the department's disposition inbox.
// Refusals are errors of kind kNotFound ("letter not found", "disposition not found") and kForbidden
// ("not a recipient of this letter", "not a member of a target department").
class LetterInboxProcessor {
public:
    virtual ~LetterInboxProcessor() = default;

    virtual Result<ListInboxResponse> ListInbox(const Context& ctx, const ListInboxRequest& request) const = 0;
    virtual Result<InboxSummaryResponse> InboxSummary(const Context& ctx) const = 0;
    virtual Result<ReceiptResponse> ChangeReceipt(const Context& ctx, const Uuid& letter_id,
                                                  ReceiptAction action) const = 0;
    virtual Result<ListDispositionInboxResponse> ListDispositionInbox(
        const Context& ctx, const ListDispositionInboxRequest& request) const = 0;
    virtual Result<DispositionResponse> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id) const = 0;
};

struct LetterInboxProcessorDeps {
    const LetterInboxRepository& inbox;
    const LetterIncomingDispositionRepository& dispositions;
    const LetterPageRepository& references;
    const TxManager& tx;
    const ActivityLogProcessor& activity;
    const EventPublisher& events;  // the change's event, its transaction's last statement
};

class LetterInboxProcessorImpl : public LetterInboxProcessor {
public:
    explicit LetterInboxProcessorImpl(LetterInboxProcessorDeps deps) : deps_(deps) {}

    Result<ListInboxResponse> ListInbox(const Context& ctx, const ListInboxRequest& request) const override;
    Result<InboxSummaryResponse> InboxSummary(const Context& ctx) const override;
    Result<ReceiptResponse> ChangeReceipt(const Context& ctx, const Uuid& letter_id,
                                          ReceiptAction action) const override;
    Result<ListDispositionInboxResponse> ListDispositionInbox(
        const Context& ctx, const ListDispositionInboxRequest& request) const override;
    Result<DispositionResponse> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id) const override;

private:
    LetterInboxProcessorDeps deps_;
};

}  // namespace kelvora
