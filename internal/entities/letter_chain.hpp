#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/digest.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// The hash chains beside the activity logs and the seals over them (docs/audit.md).
namespace kelvora {

namespace letter_kind {
inline constexpr std::string_view kIncoming = "incoming";
inline constexpr std::string_view kOutgoing = "outgoing";
}  // namespace letter_kind

// Table letter_chain: one row per change of a letter.
struct LetterChainRow {
    std::string LetterKind;
    Uuid LetterID{};
    std::int64_t Seq = 0;
    std::optional<Uuid> LogID;
    std::optional<Digest> LogHash;
    Digest StateHash{};
    Digest PrevHash{};
    Digest RowHash{};
    Time RecordedAt = kZeroTime;
    std::optional<std::int64_t> SealID;
};

// One attachment as the state of its letter holds it.
struct ChainAttachment {
    std::string FileURL;
    std::string FileName;
    std::string FileType;
};

// The register fields of a letter that its chain states commit to, in the order of its kind's state
// encoding (docs/audit.md), each in its text form (ids as text, times as chain times) or null. Exists is
// false for an id without a letter row.
struct LetterState {
    bool Exists = false;
    std::vector<std::optional<std::string>> Fields;
    std::vector<ChainAttachment> Attachments;
};

// A log row as stored, for hashing; a context of SQL NULL is the JSON null.
struct ChainLogRow {
    Uuid ID{};
    Uuid LetterID{};
    std::string ActionType;
    std::optional<Uuid> ActorUserID;
    std::optional<Uuid> ActorDepartmentID;
    std::optional<std::string> TargetType;
    std::optional<Uuid> TargetID;
    std::optional<std::string> FromStatus;
    std::optional<std::string> ToStatus;
    json::value Context;
    std::optional<std::string> OccurredAt;
};

// Table letter_chain_seals.
struct LetterChainSeal {
    std::int64_t ID = 0;
    std::string Name;
    std::optional<Time> PeriodStart;
    Time PeriodEnd = kZeroTime;
    Digest PrevSealHash{};
    std::int64_t Letters = 0;
    Digest SealHash{};
    std::optional<std::string> TsaToken;  // DER bytes
    Time CreatedAt = kZeroTime;
};

// Table letter_chain_seal_letters: a letter a seal covers, with its last row then.
struct SealedLetter {
    std::int64_t SealID = 0;
    std::string LetterKind;
    Uuid LetterID{};
    std::int64_t Seq = 0;
    Digest RowHash{};
};

// Everything stored about one letter that its verification reads.
struct LetterHistory {
    std::string LetterKind;
    Uuid LetterID{};
    LetterState State;
    std::vector<ChainLogRow> Logs;      // by occurred_at, then id
    std::vector<LetterChainRow> Chain;  // by seq
    std::vector<SealedLetter> Sealed;   // by seal
};

}  // namespace kelvora
