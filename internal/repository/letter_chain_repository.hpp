#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_chain.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Where a letter's chain stands: its last row (seq 0 and zero bytes when it has none) and the letter's
// state as the reading transaction sees it.
struct ChainHead {
    std::int64_t Seq = 0;
    Digest RowHash{};
    LetterState State;
};

// Which letters a history read covers: ids from `low` to `high` (both included), or exactly `ids`.
struct HistoryRange {
    Uuid low{};
    Uuid high{};
    std::optional<std::vector<Uuid>> ids;
};

// A seal about to be written, with the letters it covers.
struct SealDraft {
    LetterChainSeal seal;
    std::vector<SealedLetter> letters;
};

// Tables letter_chain, letter_chain_seals and letter_chain_seal_letters.
class LetterChainRepository {
public:
    virtual ~LetterChainRepository() = default;

    // Locks the letter's chain until the transaction ends (writers of the same letter queue; nobody else
    // does), then reads where it stands.
    virtual Result<ChainHead> Open(const Context& ctx, std::string_view kind, const Uuid& letter_id) const = 0;
    virtual Status Insert(const Context& ctx, const LetterChainRow& row) const = 0;
    // Inserts the log row (into the log of the kind's register) and its chain row in one statement. `row` gets the log
    // row with its id and time set and makes the chain row; `log` then holds the stored row.
    virtual Status InsertWithLog(const Context& ctx, std::string_view kind, LetterIncomingActivityLog& log,
                                 const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row) const = 0;
    // The same statement as part of a batch; the stored row is not read back.
    virtual void InsertWithLog(std::string_view kind, LetterIncomingActivityLog& log,
                               const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row,
                               WriteBatch& batch) const = 0;
    // Several chain rows in one statement.
    virtual Status InsertMany(const Context& ctx, const std::vector<LetterChainRow>& rows) const = 0;

    // Makes the transaction (before its first read) see one snapshot throughout, and write nothing.
    virtual Status ReadOneSnapshot(const Context& ctx) const = 0;
    // Everything verification reads of the letters in range, in letter id order.
    virtual Result<std::vector<LetterHistory>> ReadHistories(const Context& ctx, std::string_view kind,
                                                             const HistoryRange& range) const = 0;
    // The planner's estimate of the register's letters (0 when the table was never analysed).
    virtual Result<std::int64_t> EstimatedLetters(const Context& ctx, std::string_view kind) const = 0;
    // The letters whose chains have rows recorded at `since` or later.
    virtual Result<std::vector<Uuid>> ChangedSince(const Context& ctx, std::string_view kind,
                                                   const Time& since) const = 0;

    virtual Result<std::vector<LetterChainSeal>> ListSeals(const Context& ctx) const = 0;
    virtual Result<std::vector<SealedLetter>> SealedLetters(const Context& ctx, std::int64_t seal_id) const = 0;
    // Seal ids that chain rows or sealed pairs name.
    virtual Result<std::vector<std::int64_t>> NamedSealIDs(const Context& ctx) const = 0;

    // One seal writer at a time: false when another transaction holds the lock.
    virtual Result<bool> TryLockSealing(const Context& ctx) const = 0;
    virtual Result<std::optional<LetterChainSeal>> LastSeal(const Context& ctx) const = 0;
    virtual Result<std::int64_t> NextSealID(const Context& ctx) const = 0;
    // Marks every chain row no seal covers yet as covered by `seal_id` and records each letter's last such
    // row as the seal's pair; returns the pairs.
    virtual Result<std::vector<SealedLetter>> ClaimUnsealed(const Context& ctx, std::int64_t seal_id) const = 0;
    // Pairs given explicitly (the chains a migration builds).
    virtual Status InsertSealedLetters(const Context& ctx, const std::vector<SealedLetter>& letters) const = 0;
    virtual Status InsertSeal(const Context& ctx, const LetterChainSeal& seal) const = 0;
    virtual Status SetTimestamp(const Context& ctx, std::int64_t seal_id, const std::string& token) const = 0;
};

class LetterChainRepositoryImpl final : public LetterChainRepository {
public:
    explicit LetterChainRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<ChainHead> Open(const Context& ctx, std::string_view kind, const Uuid& letter_id) const override;
    Status Insert(const Context& ctx, const LetterChainRow& row) const override;
    Status InsertWithLog(const Context& ctx, std::string_view kind, LetterIncomingActivityLog& log,
                         const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row) const override;
    void InsertWithLog(std::string_view kind, LetterIncomingActivityLog& log,
                       const std::function<LetterChainRow(const LetterIncomingActivityLog&)>& row,
                       WriteBatch& batch) const override;
    Status InsertMany(const Context& ctx, const std::vector<LetterChainRow>& rows) const override;
    Status ReadOneSnapshot(const Context& ctx) const override;
    Result<std::vector<LetterHistory>> ReadHistories(const Context& ctx, std::string_view kind,
                                                     const HistoryRange& range) const override;
    Result<std::int64_t> EstimatedLetters(const Context& ctx, std::string_view kind) const override;
    Result<std::vector<Uuid>> ChangedSince(const Context& ctx, std::string_view kind, const Time& since) const override;
    Result<std::vector<LetterChainSeal>> ListSeals(const Context& ctx) const override;
    Result<std::vector<SealedLetter>> SealedLetters(const Context& ctx, std::int64_t seal_id) const override;
    Result<std::vector<std::int64_t>> NamedSealIDs(const Context& ctx) const override;
    Result<bool> TryLockSealing(const Context& ctx) const override;
    Result<std::optional<LetterChainSeal>> LastSeal(const Context& ctx) const override;
    Result<std::int64_t> NextSealID(const Context& ctx) const override;
    Result<std::vector<SealedLetter>> ClaimUnsealed(const Context& ctx, std::int64_t seal_id) const override;
    Status InsertSealedLetters(const Context& ctx, const std::vector<SealedLetter>& letters) const override;
    Status InsertSeal(const Context& ctx, const LetterChainSeal& seal) const override;
    Status SetTimestamp(const Context& ctx, std::int64_t seal_id, const std::string& token) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
