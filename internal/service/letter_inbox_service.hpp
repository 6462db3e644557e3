/*
 * Puts an abstract class between callers and the inbox processor, with an implementation that adds
 * no step of its own. Arguments reach the processor as given, and its Result, answer or error,
 * comes back untouched. A change to inbox rules therefore belongs in the processor, and a new
 * operation needs both a virtual method here and an override that forwards it.
 */
#pragma once

#include "internal/processor/letter_inbox_processor.hpp"

namespace kelvora {

// The inbox operations the handler calls; each is forwarded unchanged to the inbox processor.
class LetterInboxService {
public:
    virtual ~LetterInboxService() = default;

    virtual Result<ListInboxResponse> ListInbox(const Context& ctx, const ListInboxRequest& request) const = 0;
    // Has no request argument, so the context is the one input a caller gives.
    virtual Result<InboxSummaryResponse> InboxSummary(const Context& ctx) const = 0;
    virtual Result<ReceiptResponse> ChangeReceipt(const Context& ctx, const Uuid& letter_id,
                                                  ReceiptAction action) const = 0;
    virtual Result<ListDispositionInboxResponse> ListDispositionInbox(
        const Context& ctx, const ListDispositionInboxRequest& request) const = 0;
    virtual Result<DispositionResponse> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id) const = 0;
};

class LetterInboxServiceImpl final : public LetterInboxService {
public:
    explicit LetterInboxServiceImpl(const LetterInboxProcessor& processor) : processor_(processor) {}

    Result<ListInboxResponse> ListInbox(const Context& ctx, const ListInboxRequest& request) const override {
        return processor_.ListInbox(ctx, request);
    }
    Result<InboxSummaryResponse> InboxSummary(const Context& ctx) const override {
        return processor_.InboxSummary(ctx);
    }
    Result<ReceiptResponse> ChangeReceipt(const Context& ctx, const Uuid& letter_id,
                                          ReceiptAction action) const override {
        return processor_.ChangeReceipt(ctx, letter_id, action);
    }
    Result<ListDispositionInboxResponse> ListDispositionInbox(
        const Context& ctx, const ListDispositionInboxRequest& request) const override {
        return processor_.ListDispositionInbox(ctx, request);
    }
    Result<DispositionResponse> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id) const override {
        return processor_.MarkDispositionRead(ctx, disposition_id);
    }

private:
    // The processor is not owned: it must live as long as this object, and being const it is
    // reachable only through its const methods.
    const LetterInboxProcessor& processor_;
};

}  // namespace kelvora
