#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/letter.hpp"
#include "internal/contract/list_cursor.hpp"
#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// API records of the caller's inbox, the receipts and the department's disposition inbox.
namespace kelvora {

inline constexpr std::string_view kInboxStates[] = {"unread", "open", "completed", "all"};
inline constexpr std::string_view kDispositionInboxStates[] = {"unread", "all"};

// Built by the handler from the query string; State is one of kInboxStates.
struct ListInboxRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::string State = "open";
    bool Overdue = false;
    std::optional<std::string> Query;
    // Set when the request carried `cursor`: paged by key after After (none: from the start).
    bool ByCursor = false;
    std::optional<ListKey> After;
};

// State is one of kDispositionInboxStates.
struct ListDispositionInboxRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::string State = "all";
    bool ByCursor = false;  // as in ListInboxRequest
    std::optional<ListKey> After;
};

// "read_at" and "completed_at" are null when not set.
struct ReceiptResponse {
    std::string Status;
    std::optional<Time> ReadAt;
    std::optional<Time> CompletedAt;
    json::value ToJson() const;
};

struct InboxLetterResponse {
    IncomingLetterResponse Letter;
    ReceiptResponse Receipt;
    bool Overdue = false;
    json::value ToJson() const;
};

struct ListInboxResponse {
    std::vector<InboxLetterResponse> Letters;
    PaginationResponse Pagination;
    json::value ToJson() const;
};

struct InboxSummaryResponse {
    std::int64_t Unread = 0;
    std::int64_t Open = 0;
    std::int64_t Overdue = 0;
    std::int64_t DispositionsUnread = 0;
    json::value ToJson() const;
};

struct DispositionInboxLetterResponse {
    Uuid ID{};
    std::string LetterNumber;
    std::string Subject;
    std::optional<Time> DueDate;  // omitted when absent
    std::string Status;
    json::value ToJson() const;
};

// The disposition as the history writes it, followed by "letter".
struct DispositionInboxItemResponse {
    EnhancedDispositionResponse Disposition;
    DispositionInboxLetterResponse Letter;
    json::value ToJson() const;
};

struct ListDispositionInboxResponse {
    std::vector<DispositionInboxItemResponse> Dispositions;
    PaginationResponse Pagination;
    json::value ToJson() const;
};

}  // namespace kelvora
