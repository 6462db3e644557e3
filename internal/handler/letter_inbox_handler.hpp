/*
 * Declares the inbox endpoints as overrides over one shared service reference. The handler has no
 * other state, and the private helper takes the receipt action as a value.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/letter_inbox_service.hpp"

namespace kelvora {

// HTTP side of the caller's inbox, the receipts and the department's disposition inbox.
class LetterInboxHandlerImpl final : public LetterInboxHandler {
public:
    explicit LetterInboxHandlerImpl(const LetterInboxService& service) : service_(service) {}

    void ListInbox(HttpContext& c) override;
    void InboxSummary(HttpContext& c) override;
    void MarkRead(HttpContext& c) override;
    void MarkCompleted(HttpContext& c) override;
    void Reopen(HttpContext& c) override;
    void ListDispositionInbox(HttpContext& c) override;
    void MarkDispositionRead(HttpContext& c) override;

private:
    void ChangeReceipt(HttpContext& c, ReceiptAction action);

    // Held by reference and not owned, so the service must outlive the handler.
    const LetterInboxService& service_;
};

}  // namespace kelvora
