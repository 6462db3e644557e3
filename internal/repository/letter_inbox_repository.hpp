#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter_inbox.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Which receipts of the caller's inbox are listed.
struct InboxFilter {
    Uuid UserID{};
    std::string State = "open";  // "unread", "open", "completed" or "all"
    bool OverdueOnly = false;
    std::optional<std::string> Query;  // matched with ILIKE against subject and reference number
    Time Now = kZeroTime;              // what "overdue" is measured against
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
};

// The caller's receipts (letter_incoming_recipients) and the dispositions that reach the caller's
// departments. Every read is a fixed number of statements whatever the page size; takes part in the
// transaction the context carries.
class LetterInboxRepository {
public:
    explicit LetterInboxRepository(DbExecutor db) : db_(db) {}

    // The page of matching live letters, newest first, and the count of all of them.
    Result<InboxPage> ListInbox(const Context& ctx, const InboxFilter& filter) const;
    // The badge counts, in one statement.
    Result<InboxCounts> Counts(const Context& ctx, const Uuid& user_id, const Time& now) const;

    // Whether the letter is live and the caller one of its recipients.
    Result<ReceiptTarget> FindReceiptTarget(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const;
    // The caller's rows of the letter taken as one receipt.
    Result<LetterReceipt> GetReceipt(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const;
    // Each changes only the caller's rows that are not yet in the wanted state and returns them; rows
    // another transaction is changing are waited for and looked at again.
    Result<std::vector<ReceiptChange>> MarkRead(const Context& ctx, const Uuid& letter_id, const Uuid& user_id,
                                                const Time& now) const;
    Result<std::vector<ReceiptChange>> MarkCompleted(const Context& ctx, const Uuid& letter_id, const Uuid& user_id,
                                                     const Time& now) const;
    Result<std::vector<ReceiptChange>> Reopen(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const;

    // Dispositions of live letters sent to a department of which the user is a current member, newest
    // first, without their relations.
    Result<DispositionInboxPage> ListDispositions(const Context& ctx, const Uuid& user_id, bool unread_only,
                                                  std::int64_t limit, std::int64_t offset) const;
    // nullopt when no disposition has the id; the row stays locked until the transaction ends.
    Result<std::optional<DispositionTarget>> FindDispositionTarget(const Context& ctx, const Uuid& disposition_id,
                                                                   const Uuid& user_id) const;
    // The time written, or nullopt when the disposition was already read.
    Result<std::optional<Time>> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id,
                                                    const Time& now) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
