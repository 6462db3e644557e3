/*
 * Copies inbox records into API records by position, so each value list must keep its response's
 * field order.
 */
#include "internal/transformer/letter_inbox_transformer.hpp"

namespace kelvora {

ReceiptResponse ReceiptToContract(const LetterReceipt& r) { return {r.Status, r.ReadAt, r.CompletedAt}; }

DispositionInboxLetterResponse DispositionLetterToContract(const DispositionLetter& l) {
    return {l.ID, l.LetterNumber, l.Subject, l.DueDate, l.Status};
}

}  // namespace kelvora
