#pragma once

#include "internal/contract/letter_inbox.hpp"
#include "internal/entities/letter_inbox.hpp"

// Stored inbox records -> API records.
namespace kelvora {

ReceiptResponse ReceiptToContract(const LetterReceipt& receipt);
DispositionInboxLetterResponse DispositionLetterToContract(const DispositionLetter& letter);

}  // namespace kelvora
