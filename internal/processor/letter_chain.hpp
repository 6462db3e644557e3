#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/transaction.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_chain.hpp"
#include "internal/repository/letter_chain_repository.hpp"
#include "internal/util/digest.hpp"
#include "internal/util/error.hpp"

// The encodings and hashes of the letter chains (docs/audit.md is their definition), the writing of chain
// rows inside a change's transaction, and the checks of one letter's stored history.
namespace kelvora {

// A time in the chains' text form: RFC 3339 in UTC with six fraction digits, "2027-01-03T10:00:00.000000Z".
std::string ChainTime(const Time& t);

std::string LogEncoding(const ChainLogRow& log);
// The state of a letter of the kind ("incoming", "outgoing").
std::string StateEncoding(std::string_view kind, const LetterState& state);
std::string RowEncoding(const LetterChainRow& row);
// The sealed pairs in the order the encoding wants them (kind, then letter id).
std::string SealEncoding(const LetterChainSeal& seal, std::vector<SealedLetter> letters);

Digest LogHash(const ChainLogRow& log);
Digest StateHash(std::string_view kind, const LetterState& state);
Digest RowHash(const LetterChainRow& row);
Digest SealHash(const LetterChainSeal& seal, std::vector<SealedLetter> letters);

// The log row as the chain hashes it.
ChainLogRow ChainLogOf(const LetterIncomingActivityLog& log);
// The state of a letter as the service holds it after writing it and its attachments.
LetterState IncomingStateOf(const LetterIncoming& letter, const std::vector<LetterIncomingAttachment>& attachments);

// A seal's name in verification texts: "migration", or its period's end ("2027-01-03T10:00Z").
std::string SealName(const LetterChainSeal& seal);

// Where a letter's chain stands inside the transaction that changes the letter: its last row and the state
// the next row records.
struct ChainPosition {
    std::string kind;
    Uuid letter_id{};
    std::int64_t seq = 0;
    Digest last{};
    Digest state{};
};

// The chain of a letter the transaction has just created: no rows yet.
ChainPosition NewChain(std::string_view kind, const Uuid& letter_id, const Digest& state);

// The next row of the chain at `at` (for the log row when there is one); `at` moves on to it.
LetterChainRow NextChainRow(ChainPosition& at, const std::optional<ChainLogRow>& log);

// Writes chain rows inside the transaction of each change.
class LetterChainWriter {
public:
    explicit LetterChainWriter(const LetterChainRepository& repository) : repository_(repository) {}

    // Locks the letter's chain until the transaction ends and reads where it stands (with the letter's
    // state as the transaction now sees it).
    Result<ChainPosition> Open(const Context& ctx, std::string_view kind, const Uuid& letter_id) const;
    // A change that writes no log row.
    Status Append(const Context& ctx, ChainPosition& at) const;
    // A change's log row, written together with its chain row in one statement.
    Status AppendLog(const Context& ctx, ChainPosition& at, LetterIncomingActivityLog& log) const;
    // The same as part of a batch.
    void AppendLog(ChainPosition& at, LetterIncomingActivityLog& log, WriteBatch& batch) const;

private:
    const LetterChainRepository& repository_;
};

// Closes a period: every chain row no seal covers yet is covered by a new seal ending at `period_end`,
// chained to the seal before it. One sealer at a time: nullopt when another holds the lock. Runs in its
// own transaction.
Result<std::optional<LetterChainSeal>> SealChains(const TxManager& tx, const LetterChainRepository& repository,
                                                  const Context& ctx, const Time& period_end);

// Builds the chain of every letter that has none from its log rows (in their order) and its current
// state, in the transaction ctx carries, and seals them all as "migration". Returns the letters chained.
Result<std::int64_t> BuildMissingChains(const LetterChainRepository& repository, const Context& ctx);

// Ranges of the id space, for reading every letter in key order a part at a time.
std::vector<HistoryRange> IdRanges(int count);

// What verification found for one letter.
struct LetterFindings {
    std::vector<std::string> problems;  // of the letter's own history
    std::vector<std::string> seals;     // seals that do not cover it as they say
};

// The checks of one letter's history: chain rows against their log rows and each other, the last row
// against the letter, and the seals' pairs of this letter against its chain. `seals` names the seals.
LetterFindings VerifyHistory(const LetterHistory& history, const std::map<std::int64_t, LetterChainSeal>& seals);

}  // namespace kelvora
