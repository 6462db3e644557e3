#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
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
    ListPaging Paging;
};

// The caller's receipts (letter_incoming_recipients) and the dispositions that reach the caller's
// departments. Every read is a fixed number of statements whatever the page size.
class LetterInboxRepository {
public:
    virtual ~LetterInboxRepository() = default;

    // The page of matching live letters, newest first, and the count of all of them.
    virtual Result<InboxPage> ListInbox(const Context& ctx, const InboxFilter& filter) const = 0;
    // The badge counts, in one statement.
    virtual Result<InboxCounts> Counts(const Context& ctx, const Uuid& user_id, const Time& now) const = 0;

    // Whether the letter is live and the caller one of its recipients.
    virtual Result<ReceiptTarget> FindReceiptTarget(const Context& ctx, const Uuid& letter_id,
                                                    const Uuid& user_id) const = 0;
    // The caller's rows of the letter taken as one receipt.
    virtual Result<LetterReceipt> GetReceipt(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const = 0;
    // Each changes only the caller's rows that are not yet in the wanted state and returns them; rows
    // another transaction is changing are waited for and looked at again.
    virtual Result<std::vector<ReceiptChange>> MarkRead(const Context& ctx, const Uuid& letter_id, const Uuid& user_id,
                                                        const Time& now) const = 0;
    virtual Result<std::vector<ReceiptChange>> MarkCompleted(const Context& ctx, const Uuid& letter_id,
                                                             const Uuid& user_id, const Time& now) const = 0;
    virtual Result<std::vector<ReceiptChange>> Reopen(const Context& ctx, const Uuid& letter_id,
                                                      const Uuid& user_id) const = 0;

    // Dispositions of live letters sent to a department of which the user is a current member, newest
    // first, without their relations. The page is an index walk per department of the user and the total
    // of a member of one department is a kept count (letter_disposition_inbox).
    virtual Result<DispositionInboxPage> ListDispositions(const Context& ctx, const Uuid& user_id, bool unread_only,
                                                          const ListPaging& paging) const = 0;
    // nullopt when no disposition has the id; the row stays locked until the transaction ends.
    virtual Result<std::optional<DispositionTarget>> FindDispositionTarget(const Context& ctx,
                                                                           const Uuid& disposition_id,
                                                                           const Uuid& user_id) const = 0;
    // The time written, or nullopt when the disposition was already read.
    virtual Result<std::optional<Time>> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id,
                                                            const Time& now) const = 0;
};

class LetterInboxRepositoryImpl final : public LetterInboxRepository {
public:
    explicit LetterInboxRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<InboxPage> ListInbox(const Context& ctx, const InboxFilter& filter) const override;
    Result<InboxCounts> Counts(const Context& ctx, const Uuid& user_id, const Time& now) const override;
    Result<ReceiptTarget> FindReceiptTarget(const Context& ctx, const Uuid& letter_id,
                                            const Uuid& user_id) const override;
    Result<LetterReceipt> GetReceipt(const Context& ctx, const Uuid& letter_id, const Uuid& user_id) const override;
    Result<std::vector<ReceiptChange>> MarkRead(const Context& ctx, const Uuid& letter_id, const Uuid& user_id,
                                                const Time& now) const override;
    Result<std::vector<ReceiptChange>> MarkCompleted(const Context& ctx, const Uuid& letter_id, const Uuid& user_id,
                                                     const Time& now) const override;
    Result<std::vector<ReceiptChange>> Reopen(const Context& ctx, const Uuid& letter_id,
                                              const Uuid& user_id) const override;
    Result<DispositionInboxPage> ListDispositions(const Context& ctx, const Uuid& user_id, bool unread_only,
                                                  const ListPaging& paging) const override;
    Result<std::optional<DispositionTarget>> FindDispositionTarget(const Context& ctx, const Uuid& disposition_id,
                                                                   const Uuid& user_id) const override;
    Result<std::optional<Time>> MarkDispositionRead(const Context& ctx, const Uuid& disposition_id,
                                                    const Time& now) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
