/*
 * Reads the letters' histories, checks each with VerifyHistory and the seals against one another,
 * and gathers the findings as lines of a report. The work is first cut into units of letters,
 * which one thread per connection claims from a shared counter; the seal checks follow on the
 * first connection once the threads have ended. The seals are loaded before any thread starts and
 * are only read afterwards. A broken chain is a line in a successful report, while an error result
 * means that a read failed or no connection was given.
 */
#include "internal/processor/letter_chain_verifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "internal/processor/letter_chain.hpp"
#include "internal/repository/letter_chain_repository.hpp"

namespace kelvora {

namespace {

// Letters per read when they are given as a list.
constexpr std::size_t kListBatch = 1000;
// Ranges of the id space read one at a time: the first three hex digits of an id.
constexpr int kRanges = 4096;

// The thread that claims a unit is the one writer of its lines and counts, so they need no lock;
// they are read after the join.
struct Unit {
    std::string_view kind;
    HistoryRange range;
    std::vector<std::string> lines;
    std::int64_t letters = 0;
    std::int64_t rows = 0;
};

std::string LetterLine(const Uuid& id, const std::vector<std::string>& problems) {
    std::string line = "letter " + UuidText(id) + ": ";
    for (std::size_t i = 0; i < problems.size(); ++i) line += (i ? "; " : "") + problems[i];
    return line;
}

}  // namespace

Result<ChainVerifyReport> VerifyChains(const Context& ctx, const std::vector<Db*>& connections,
                                       const ChainVerifyOptions& options) {
    if (connections.empty()) return Fail(Error::Internal("verification needs a connection"));
    LetterChainRepositoryImpl main(DbExecutor(*connections.front()));

    auto seal_list = main.ListSeals(ctx);
    if (!seal_list) return Fail(seal_list.error());
    std::map<std::int64_t, LetterChainSeal> seals;
    for (auto& s : *seal_list) seals.emplace(s.ID, s);

    std::vector<Unit> units;
    for (std::string_view kind : {letter_kind::kIncoming, letter_kind::kOutgoing}) {
        auto add_list = [&](const std::vector<Uuid>& ids) {
            // 2,500 ids become three units of 1,000, 1,000 and 500; an empty list adds none.
            for (std::size_t i = 0; i < ids.size(); i += kListBatch) {
                Unit u;
                u.kind = kind;
                u.range.ids =
                    std::vector<Uuid>(ids.begin() + static_cast<std::ptrdiff_t>(i),
                                      ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), i + kListBatch)));
                units.push_back(std::move(u));
            }
        };
        if (options.letter) {
            add_list({*options.letter});
        } else if (options.since) {
            auto changed = main.ChangedSince(ctx, kind, *options.since);
            if (!changed) return Fail(changed.error());
            add_list(*changed);
        } else {
            // Parts of a few thousand letters each: small registers in few statements, large ones in parts
            // that fit in memory and spread over the jobs.
            auto estimate = main.EstimatedLetters(ctx, kind);
            if (!estimate) return Fail(estimate.error());
            // The estimate only sets how finely the id space is cut: 19,999 asks for 16 ranges,
            // 20,000 for 256 and 500,000 for 4,096.
            const int ranges = *estimate < 20'000 ? 16 : *estimate < 500'000 ? 256 : kRanges;
            for (auto& range : IdRanges(ranges)) {
                Unit u;
                u.kind = kind;
                u.range = std::move(range);
                units.push_back(std::move(u));
            }
        }
    }

    std::atomic<std::size_t> next{0};
    std::mutex failure_mu;
    std::optional<Error> failure;
    auto work = [&](Db& conn) {
        LetterChainRepositoryImpl repository{DbExecutor(conn)};
        // Each atomic increment hands out an index once, so no two threads get the same unit, and
        // a thread ends when its index reaches the unit count.
        for (std::size_t i = next++; i < units.size(); i = next++) {
            auto histories = repository.ReadHistories(ctx, units[i].kind, units[i].range);
            if (!histories) {
                // The first error is kept and ends this thread alone; the others may go on with
                // the remaining units, but their findings are dropped after the join.
                std::lock_guard lock(failure_mu);
                if (!failure) failure = histories.error();
                return;
            }
            for (const auto& h : *histories) {
                LetterFindings found = VerifyHistory(h, seals);
                ++units[i].letters;
                units[i].rows += static_cast<std::int64_t>(h.Chain.size());
                if (!found.problems.empty()) units[i].lines.push_back(LetterLine(h.LetterID, found.problems));
                for (auto& s : found.seals) units[i].lines.push_back(std::move(s));
            }
        }
    };
    std::vector<std::thread> threads;
    // Starts at 1 because the calling thread works on connection 0 itself; with a single
    // connection no thread is started.
    for (std::size_t j = 1; j < connections.size(); ++j) threads.emplace_back(work, std::ref(*connections[j]));
    work(*connections.front());
    for (auto& t : threads) t.join();
    if (failure) return Fail(*failure);

    ChainVerifyReport report;
    // Merging in unit order keeps the lines the same however the threads were scheduled, incoming
    // letters before outgoing ones.
    for (auto& u : units) {
        report.letters += u.letters;
        report.rows += u.rows;
        for (auto& l : u.lines) report.lines.push_back(std::move(l));
    }

    // The seals, each against the one before it, the letters it names and its timestamp.
    if (!options.letter) {
        Digest prev{};
        for (const auto& [id, seal] : seals) {
            std::vector<std::string> problems;
            if (seal.PrevSealHash != prev) problems.push_back("does not follow the seal before it");
            // The stored hash is carried on, not a recomputed one, so a seal whose contents
            // changed does not by that alone break the link of the next. This comes before the
            // skip below, so the first seal of the period is still compared with its predecessor.
            prev = seal.SealHash;
            if (options.since && seal.PeriodEnd < *options.since) continue;
            ++report.seals;
            auto letters = main.SealedLetters(ctx, id);
            if (!letters) return Fail(letters.error());
            // The count is compared first, and the letters are moved only when it matches.
            if (static_cast<std::int64_t>(letters->size()) != seal.Letters ||
                SealHash(seal, std::move(*letters)) != seal.SealHash) {
                problems.push_back("altered");
            }
            if (seal.TsaToken && options.timestamps && !options.timestamps(seal)) {
                problems.push_back("timestamp does not match seal");
            }
            if (problems.empty()) continue;
            std::string line = "seal " + SealName(seal) + ": ";
            for (std::size_t i = 0; i < problems.size(); ++i) line += (i ? "; " : "") + problems[i];
            report.lines.push_back(std::move(line));
        }
        auto named = main.NamedSealIDs(ctx);
        if (!named) return Fail(named.error());
        for (std::int64_t id : *named) {
            if (!seals.contains(id)) report.lines.push_back(fmt::format("seal #{}: missing", id));
        }
    }
    return report;
}

}  // namespace kelvora
