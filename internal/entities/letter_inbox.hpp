#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/entities/letter.hpp"
#include "internal/entities/list_key.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// What one caller holds of one letter: all of the caller's recipient rows of it taken as one.
struct LetterReceipt {
    std::string Status;
    std::optional<Time> ReadAt;
    std::optional<Time> CompletedAt;
};

struct InboxLetter {
    LetterIncoming Letter;
    LetterReceipt Receipt;
    bool Overdue = false;
};

struct InboxPage {
    std::vector<InboxLetter> Letters;
    std::int64_t Total = 0;
    std::optional<ListKey> Next;  // paging by key, when a page follows
};

struct InboxCounts {
    std::int64_t Unread = 0;
    std::int64_t Open = 0;
    std::int64_t Overdue = 0;
    std::int64_t DispositionsUnread = 0;
};

// The letter a disposition belongs to, as the department's inbox shows it.
struct DispositionLetter {
    Uuid ID{};
    std::string LetterNumber;
    std::string Subject;
    std::optional<Time> DueDate;
    std::string Status;
};

struct DispositionInboxItem {
    LetterIncomingDisposition Disposition;
    DispositionLetter Letter;
};

struct DispositionInboxPage {
    std::vector<DispositionInboxItem> Items;
    std::int64_t Total = 0;
    std::optional<ListKey> Next;  // paging by key, when a page follows
};

// The caller's standing towards one letter before a receipt changes.
struct ReceiptTarget {
    bool LetterFound = false;  // a live letter with that id
    bool Recipient = false;    // the caller holds at least one recipient row of it
};

// One recipient row changed by a receipt, with its status before and after.
struct ReceiptChange {
    Uuid RecipientID{};
    std::string FromStatus;
    std::string ToStatus;
};

// A disposition as seen by one caller: whether the caller is a current member of a target department.
struct DispositionTarget {
    LetterIncomingDisposition Disposition;
    bool Member = false;
};

}  // namespace kelvora
