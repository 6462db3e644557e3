/*
 * Keeps a hash chain of each letter's history, closes stretches of it under seals, and checks a
 * stored history against both. Records are encoded as JSON arrays and hashed with SHA-256; a chain
 * row covers its log row, the letter's state and the row before it, and a seal covers its letters'
 * last rows and the seal before it. A ChainPosition carries sequence number and hashes from row to
 * row, so a letter's rows must be made in order. Verification recomputes the same encodings, so a
 * changed field order or format makes rows already stored read as altered.
 */
#include "internal/processor/letter_chain.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container_hash/hash.hpp>
#include <boost/uuid/uuid_hash.hpp>
#include <chrono>
#include <tuple>
#include <unordered_map>

#include "internal/util/canonical_json.hpp"

namespace kelvora {

namespace {

// Builds a JSON array of the encodings: one call per element, in order.
class Encoding {
public:
    // The tag comes first, so two kinds of record with equal fields still encode differently.
    // Later elements put their comma in front: Encoding("chain").Number(3).Done() gives
    // ["chain",3].
    explicit Encoding(std::string_view tag) {
        out_.reserve(256);
        out_.push_back('[');
        AppendCanonicalString(out_, tag);
    }
    Encoding& Text(std::string_view v) {
        Sep();
        AppendCanonicalString(out_, v);
        return *this;
    }
    // An absent value becomes null and an empty one "", so the two hash differently.
    Encoding& Text(const std::optional<std::string>& v) {
        if (!v) return Null();
        return Text(std::string_view(*v));
    }
    Encoding& Id(const Uuid& v) { return Text(std::string_view(UuidText(v))); }
    Encoding& Id(const std::optional<Uuid>& v) { return v ? Id(*v) : Null(); }
    Encoding& Hash(const Digest& v) { return Text(std::string_view(DigestHex(v))); }
    Encoding& Hash(const std::optional<Digest>& v) { return v ? Hash(*v) : Null(); }
    Encoding& Number(std::int64_t v) {
        Sep();
        out_ += std::to_string(v);
        return *this;
    }
    Encoding& Json(const json::value& v) {
        Sep();
        AppendCanonicalJson(out_, v);
        return *this;
    }
    Encoding& Raw(std::string_view encoded) {
        Sep();
        out_ += encoded;
        return *this;
    }
    Encoding& Null() {
        Sep();
        out_ += "null";
        return *this;
    }
    std::string Done() {
        out_ += ']';
        return std::move(out_);
    }

private:
    void Sep() {
        if (out_.size() > 1) out_ += ',';
    }
    std::string out_;
};

bool AttachmentLess(const ChainAttachment& a, const ChainAttachment& b) {
    return std::tie(a.FileURL, a.FileName, a.FileType) < std::tie(b.FileURL, b.FileName, b.FileType);
}

}  // namespace

// Fixed-width UTC text with six fraction digits: 1.5 seconds into 3 January 2027 gives
// 2027-01-03T00:00:01.500000Z. floor goes to the earlier day, so times before 1970 also get a
// positive time of day. SealName cuts this text at fixed positions.
std::string ChainTime(const Time& t) {
    using namespace std::chrono;
    const auto day = floor<days>(t);
    const year_month_day ymd(day);
    const hh_mm_ss<microseconds> hms(t - day);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
}

std::string LogEncoding(const ChainLogRow& log) {
    return Encoding("log")
        .Id(log.LetterID)
        .Text(std::string_view(log.ActionType))
        .Id(log.ActorUserID)
        .Id(log.ActorDepartmentID)
        .Text(log.TargetType)
        .Id(log.TargetID)
        .Text(log.FromStatus)
        .Text(log.ToStatus)
        .Json(log.Context)
        .Text(log.OccurredAt)
        .Done();
}

// A letter that does not exist has the encoding null. Otherwise Fields go in as they stand, so
// their order is part of the hash, while attachments are sorted first and may be read in any
// order.
std::string StateEncoding(std::string_view kind, const LetterState& state) {
    if (!state.Exists) return "null";
    std::vector<ChainAttachment> sorted = state.Attachments;
    std::sort(sorted.begin(), sorted.end(), AttachmentLess);
    std::string files = "[";
    for (const auto& a : sorted) {
        if (files.size() > 1) files += ',';
        files += Encoding("file")
                     .Text(std::string_view(a.FileURL))
                     .Text(std::string_view(a.FileName))
                     .Text(std::string_view(a.FileType))
                     .Done();
    }
    files += ']';
    Encoding out(kind);
    for (const auto& f : state.Fields) out.Text(f);
    return out.Raw(files).Done();
}

// RowHash, RecordedAt and SealID are left out, which lets a seal claim a row after it was written
// without the row's hash changing.
std::string RowEncoding(const LetterChainRow& row) {
    return Encoding("chain")
        .Text(std::string_view(row.LetterKind))
        .Id(row.LetterID)
        .Number(row.Seq)
        .Id(row.LogID)
        .Hash(row.LogHash)
        .Hash(row.StateHash)
        .Hash(row.PrevHash)
        .Done();
}

// Takes letters by value because it sorts its own copy; the hash does not depend on the order in
// which they were read. Seal ID, period start, letter count and creation time are not part of it.
std::string SealEncoding(const LetterChainSeal& seal, std::vector<SealedLetter> letters) {
    std::sort(letters.begin(), letters.end(), [](const SealedLetter& a, const SealedLetter& b) {
        if (a.LetterKind != b.LetterKind) return a.LetterKind < b.LetterKind;
        return a.LetterID < b.LetterID;  // byte order is the order of the lower-case text
    });
    std::string pairs = "[";
    for (const auto& l : letters) {
        if (pairs.size() > 1) pairs += ',';
        pairs += Encoding(l.LetterKind).Id(l.LetterID).Number(l.Seq).Hash(l.RowHash).Done();
    }
    pairs += ']';
    return Encoding("seal")
        .Text(std::string_view(seal.Name))
        .Text(std::string_view(ChainTime(seal.PeriodEnd)))
        .Hash(seal.PrevSealHash)
        .Raw(pairs)
        .Done();
}

Digest LogHash(const ChainLogRow& log) { return Sha256(LogEncoding(log)); }
Digest StateHash(std::string_view kind, const LetterState& state) { return Sha256(StateEncoding(kind, state)); }
Digest RowHash(const LetterChainRow& row) { return Sha256(RowEncoding(row)); }
Digest SealHash(const LetterChainSeal& seal, std::vector<SealedLetter> letters) {
    return Sha256(SealEncoding(seal, std::move(letters)));
}

ChainLogRow ChainLogOf(const LetterIncomingActivityLog& log) {
    ChainLogRow out;
    out.ID = log.ID;
    out.LetterID = log.LetterID;
    out.ActionType = log.ActionType;
    out.ActorUserID = log.ActorUserID;
    out.ActorDepartmentID = log.ActorDepartmentID;
    out.TargetType = log.TargetType;
    out.TargetID = log.TargetID;
    out.FromStatus = log.FromStatus;
    out.ToStatus = log.ToStatus;
    if (log.Context) out.Context = *log.Context;
    out.OccurredAt = ChainTime(log.OccurredAt);
    return out;
}

LetterState IncomingStateOf(const LetterIncoming& letter, const std::vector<LetterIncomingAttachment>& attachments) {
    auto id = [](const std::optional<Uuid>& v) { return v ? std::optional<std::string>(UuidText(*v)) : std::nullopt; };
    LetterState s;
    s.Exists = true;
    // Eleven fields in a fixed order. Verification hashes the state the repository reads, so that
    // state must list the same fields in the same order; otherwise the letter is reported as
    // changed outside its history.
    s.Fields = {letter.LetterNumber,
                letter.Subject,
                letter.Description,
                letter.ReferenceNumber,
                ChainTime(letter.ReceivedDate),
                letter.DueDate ? std::optional<std::string>(ChainTime(*letter.DueDate)) : std::nullopt,
                letter.Status,
                id(letter.SenderInstitutionID),
                id(letter.PriorityID),
                UuidText(letter.CreatedBy),
                std::nullopt};  // deleted_at: a letter being written is live
    s.Attachments.reserve(attachments.size());
    for (const auto& a : attachments) s.Attachments.push_back({a.FileURL, a.FileName, a.FileType});
    return s;
}

std::string SealName(const LetterChainSeal& seal) {
    if (!seal.Name.empty()) return seal.Name;
    const std::string t = ChainTime(seal.PeriodEnd);  // 2027-01-03T10:00:00.000000Z
    // The time above has :00.000000 from position 16, so its name is 2027-01-03T10:00Z; with 30
    // seconds it would be 2027-01-03T10:00:30Z, and a fraction is dropped.
    if (t.compare(16, 10, ":00.000000") == 0) return t.substr(0, 16) + "Z";
    return t.substr(0, 19) + "Z";
}

ChainPosition NewChain(std::string_view kind, const Uuid& letter_id, const Digest& state) {
    ChainPosition at;
    at.kind = std::string(kind);
    at.letter_id = letter_id;
    at.state = state;
    return at;
}

// Makes the next row and moves the position on to it: from seq 4 the row gets Seq 5 and the hash
// of row 4 as PrevHash, then the position holds 5 and the new hash. Nothing is stored here, so
// each row made must be inserted, or the next one leaves a gap.
LetterChainRow NextChainRow(ChainPosition& at, const std::optional<ChainLogRow>& log) {
    LetterChainRow row;
    row.LetterKind = at.kind;
    row.LetterID = at.letter_id;
    row.Seq = at.seq + 1;
    if (log) {
        row.LogID = log->ID;
        row.LogHash = LogHash(*log);
    }
    row.StateHash = at.state;
    row.PrevHash = at.last;
    row.RowHash = RowHash(row);
    row.RecordedAt = Now();
    at.seq = row.Seq;
    at.last = row.RowHash;
    return row;
}

// ---- Writing ----

Result<ChainPosition> LetterChainWriter::Open(const Context& ctx, std::string_view kind, const Uuid& letter_id) const {
    // The state hashed here goes into each row made from this position, so the letter's own change
    // must be written before Open; a row holding the earlier state would not match the letter on
    // verification.
    auto head = repository_.Open(ctx, kind, letter_id);
    if (!head) return Fail(head.error());
    ChainPosition at = NewChain(kind, letter_id, StateHash(kind, head->State));
    at.seq = head->Seq;
    at.last = head->RowHash;
    return at;
}

// The position has moved on even when the insert fails, so after an error it no longer matches the
// stored chain.
Status LetterChainWriter::Append(const Context& ctx, ChainPosition& at) const {
    LetterChainRow row = NextChainRow(at, std::nullopt);
    return repository_.Insert(ctx, row);
}

Status LetterChainWriter::AppendLog(const Context& ctx, ChainPosition& at, LetterIncomingActivityLog& log) const {
    // The chain row is built inside the callback from the log row the repository hands over,
    // because its hash covers that row's time and its LogID is that row's ID.
    return repository_.InsertWithLog(ctx, at.kind, log, [&](const LetterIncomingActivityLog& stamped) {
        return NextChainRow(at, ChainLogOf(stamped));
    });
}

void LetterChainWriter::AppendLog(ChainPosition& at, LetterIncomingActivityLog& log, WriteBatch& batch) const {
    repository_.InsertWithLog(
        at.kind, log, [&](const LetterIncomingActivityLog& stamped) { return NextChainRow(at, ChainLogOf(stamped)); },
        batch);
}

// ---- Seals ----

std::vector<HistoryRange> IdRanges(int count) {
    // Ranges by the leading hex digits of the id: count is 16, 256 or 4096.
    const int digits = count <= 16 ? 1 : count <= 256 ? 2 : 3;
    const int n = 1 << (4 * digits);
    std::vector<HistoryRange> out;
    out.reserve(static_cast<std::size_t>(n));
    for (int r = 0; r < n; ++r) {
        const std::string head = fmt::format("{:0{}x}", r, digits);
        // Fills the rest of the id with one character: for r = 10 and 2 digits head is 0a, so low
        // is 0a000000-0000-0000-0000-000000000000 and high starts 0affffff and is f to the end.
        // The text has the shape of a UUID, so ParseUuid yields a value.
        auto bound = [&](char fill) {
            std::string text = head + std::string(static_cast<std::size_t>(8 - digits), fill);
            text += "-" + std::string(4, fill) + "-" + std::string(4, fill) + "-" + std::string(4, fill) + "-" +
                    std::string(12, fill);
            return *ParseUuid(text);
        };
        HistoryRange range;
        range.low = bound('0');
        range.high = bound('f');
        out.push_back(std::move(range));
    }
    return out;
}

// An empty result is no error: the sealing lock was not obtained or the period is already closed.
Result<std::optional<LetterChainSeal>> SealChains(const TxManager& tx, const LetterChainRepository& repository,
                                                  const Context& ctx, const Time& period_end) {
    std::optional<LetterChainSeal> made;
    Status done = tx.WithTransaction(ctx, [&](const Context& t) -> Status {
        auto locked = repository.TryLockSealing(t);
        if (!locked) return Fail(locked.error());
        if (!*locked) return {};
        auto last = repository.LastSeal(t);
        if (!last) return Fail(last.error());
        // Another instance closed this period already.
        if (*last && (*last)->PeriodEnd >= period_end) return {};
        auto id = repository.NextSealID(t);
        if (!id) return Fail(id.error());
        auto letters = repository.ClaimUnsealed(t, *id);
        if (!letters) return Fail(letters.error());
        LetterChainSeal seal;
        seal.ID = *id;
        seal.PeriodEnd = period_end;
        if (*last) {
            seal.PeriodStart = (*last)->PeriodEnd;
            seal.PrevSealHash = (*last)->SealHash;
        }
        seal.Letters = static_cast<std::int64_t>(letters->size());
        seal.SealHash = SealHash(seal, std::move(*letters));
        seal.CreatedAt = Now();
        if (auto s = repository.InsertSeal(t, seal); !s) return s;
        made = std::move(seal);
        return {};
    });
    if (!done) return Fail(done.error());
    return made;
}

// Chains each letter that has no chain row yet and puts them under one seal. It opens no
// transaction, so whether earlier inserts outlast a later failure depends on the one ctx carries.
// The seal is written even when no letter needed a chain, with Letters 0.
Result<std::int64_t> BuildMissingChains(const LetterChainRepository& repository, const Context& ctx) {
    auto last = repository.LastSeal(ctx);
    if (!last) return Fail(last.error());
    auto id = repository.NextSealID(ctx);
    if (!id) return Fail(id.error());
    std::vector<SealedLetter> sealed;
    for (std::string_view kind : {letter_kind::kIncoming, letter_kind::kOutgoing}) {
        // Reading in 256 slices keeps the rows of one slice in memory at a time; only the pairs in
        // sealed add up, since the seal's hash needs all of them.
        for (const auto& range : IdRanges(256)) {
            auto histories = repository.ReadHistories(ctx, kind, range);
            if (!histories) return Fail(histories.error());
            std::vector<LetterChainRow> rows;
            std::vector<SealedLetter> pairs;
            for (const auto& h : *histories) {
                if (!h.Chain.empty()) continue;
                // History before the chain is taken as found: every row records the state found now.
                ChainPosition at = NewChain(kind, h.LetterID, StateHash(kind, h.State));
                // Three log rows give chain rows 1 to 3 and a pair with Seq 3; a letter without
                // log rows still gets one row, so that its state is sealed.
                for (const auto& log : h.Logs) rows.push_back(NextChainRow(at, log));
                if (h.Logs.empty()) rows.push_back(NextChainRow(at, std::nullopt));
                pairs.push_back({*id, at.kind, at.letter_id, at.seq, at.last});
            }
            for (auto& r : rows) r.SealID = *id;
            if (auto s = repository.InsertMany(ctx, rows); !s) return Fail(s.error());
            if (auto s = repository.InsertSealedLetters(ctx, pairs); !s) return Fail(s.error());
            sealed.insert(sealed.end(), pairs.begin(), pairs.end());
        }
    }
    LetterChainSeal seal;
    seal.ID = *id;
    seal.Name = "migration";
    seal.PeriodEnd = Now();
    if (*last) {
        seal.PeriodStart = (*last)->PeriodEnd;
        seal.PrevSealHash = (*last)->SealHash;
    }
    seal.Letters = static_cast<std::int64_t>(sealed.size());
    seal.SealHash = SealHash(seal, sealed);
    seal.CreatedAt = seal.PeriodEnd;
    if (auto s = repository.InsertSeal(ctx, seal); !s) return Fail(s.error());
    return seal.Letters;
}

// ---- Verification ----

LetterFindings VerifyHistory(const LetterHistory& h, const std::map<std::int64_t, LetterChainSeal>& seals) {
    LetterFindings out;
    auto& problems = out.problems;
    const std::string letter = UuidText(h.LetterID);

    std::unordered_map<Uuid, std::size_t, boost::hash<Uuid>> logs_by_id;
    for (std::size_t i = 0; i < h.Logs.size(); ++i) logs_by_id.emplace(h.Logs[i].ID, i);
    // 0 can stand for unnamed, because a row below the first expected seq of 1 is skipped before
    // it names a log row.
    std::vector<std::int64_t> referenced_by(h.Logs.size(), 0);  // seq of the chain row naming each log row

    std::int64_t expected = 1;
    Digest prev{};
    bool linked = true;  // whether prev is the row before the one at hand
    for (const auto& r : h.Chain) {
        // Seqs 1, 2, 2 reach here with expected 3 and report the second 2 as inserted after 1. The
        // row is then ignored, so it does not disturb the link check of the next.
        if (r.Seq < expected) {
            problems.push_back(fmt::format("row inserted after {}", r.Seq - 1));
            continue;
        }
        // Seqs 1, 2, 5 report rows 3 and 4 as missing; with linked false, row 5 is not also blamed
        // for a PrevHash that points to row 4.
        for (; expected < r.Seq; ++expected) {
            problems.push_back(fmt::format("row {} missing", expected));
            linked = false;
        }
        bool altered = RowHash(r) != r.RowHash || r.LetterKind != h.LetterKind || r.LetterID != h.LetterID;
        bool missing = false;
        if (r.LogID) {
            auto it = logs_by_id.find(*r.LogID);
            if (it == logs_by_id.end()) {
                missing = true;
            } else {
                if (referenced_by[it->second] != 0) {
                    altered = true;  // a second chain row for a log row another row already names
                } else {
                    referenced_by[it->second] = r.Seq;
                }
                if (!r.LogHash || LogHash(h.Logs[it->second]) != *r.LogHash) altered = true;
            }
        } else if (r.LogHash) {
            altered = true;
        }
        if (missing) {
            problems.push_back(fmt::format("row {} missing", r.Seq));
        } else if (altered) {
            problems.push_back(fmt::format("row {} altered", r.Seq));
        } else if (linked && r.PrevHash != prev) {
            problems.push_back(fmt::format("row inserted after {}", r.Seq - 1));
        }
        // The stored hash is carried on, not the recomputed one, so one altered row does not make
        // the rows after it look wrong too.
        prev = r.RowHash;
        linked = true;
        expected = r.Seq + 1;
    }

    // Log rows that no chain row names, placed after the chained row logged before them.
    std::int64_t last_seen = 0;
    for (std::size_t i = 0; i < h.Logs.size(); ++i) {
        if (referenced_by[i] != 0) {
            last_seen = std::max(last_seen, referenced_by[i]);
        } else {
            problems.push_back(fmt::format("row inserted after {}", last_seen));
        }
    }

    // Without a chain an existing letter is a problem; with one the current state must hash to the
    // last row's StateHash.
    if (h.Chain.empty() ? h.State.Exists : StateHash(h.LetterKind, h.State) != h.Chain.back().StateHash) {
        problems.push_back("letter changed outside its history");
    }

    // Each seal's pair for this letter must be its last row in that seal, as it is now stored.
    auto name = [&](std::int64_t id) {
        auto it = seals.find(id);
        return it == seals.end() ? fmt::format("#{}", id) : SealName(it->second);
    };
    std::map<std::int64_t, const LetterChainRow*> last_in_seal;
    for (const auto& r : h.Chain) {
        if (r.SealID) last_in_seal[*r.SealID] = &r;  // rows come by seq
    }
    // Erasing each entry that has a pair leaves in last_in_seal the seals that chain rows claim
    // but no pair records; the loop below reports those.
    for (const auto& s : h.Sealed) {
        auto it = last_in_seal.find(s.SealID);
        const bool covers = it != last_in_seal.end() && it->second->Seq == s.Seq && it->second->RowHash == s.RowHash;
        if (!covers) out.seals.push_back(fmt::format("seal {} does not cover letter {}", name(s.SealID), letter));
        if (it != last_in_seal.end()) last_in_seal.erase(it);
    }
    for (const auto& [id, row] : last_in_seal) {
        out.seals.push_back(fmt::format("seal {} does not cover letter {}", name(id), letter));
    }
    return out;
}

}  // namespace kelvora
