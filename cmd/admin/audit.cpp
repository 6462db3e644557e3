#include "cmd/admin/audit.hpp"

#include <fmt/core.h>

#include <charconv>

#include "internal/processor/letter_chain.hpp"
#include "internal/processor/letter_chain_verifier.hpp"
#include "internal/repository/letter_chain_repository.hpp"

namespace kelvora::admin {

namespace {

// RFC 3339, or a calendar date meaning its start in UTC.
std::optional<Time> ParseSince(const std::string& text) {
    if (auto t = ParseRfc3339(text)) return t;
    if (text.size() == 10) return ParseRfc3339(text + "T00:00:00Z");
    return std::nullopt;
}

}  // namespace

CommandSpec VerifySpec() {
    return {
        "verify",
        "Check every letter's hash chain, its current state and the seals; exit status 1 on any problem.",
        "Recomputes each letter's chain from its activity log rows, compares the letter's current register\n"
        "fields and attachments with its last chain row, and checks every seal against the one before it, the\n"
        "letters it names and its timestamp token. Prints one line per broken letter or seal, such as\n"
        "\"letter ID: row 4 altered\" or \"seal 2027-01-03T10:00Z does not cover letter ID\", and a summary.\n"
        "It reads one snapshot through --jobs connections and takes no lock that writers wait for.",
        {{"letter", "ID", "only this letter", false},
         {"since", "DATE", "only letters changed since DATE (RFC 3339 or YYYY-MM-DD) and seals ending since", false},
         {"jobs", "N", "connections read in parallel (default 4)", false}},
    };
}

Status Verify(Session& session, const Args& args) {
    ChainVerifyOptions options;
    if (args.Has("letter")) {
        options.letter = ParseUuid(args.Get("letter"));
        if (!options.letter) return Fail("--letter must be a letter id");
    }
    if (args.Has("since")) {
        options.since = ParseSince(args.Get("since"));
        if (!options.since) return Fail("--since must be a date (YYYY-MM-DD) or an RFC 3339 time");
    }
    if (args.Has("jobs")) {
        const std::string& text = args.Get("jobs");
        int jobs = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
        if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > 64) {
            return Fail("--jobs must be a number from 1 to 64");
        }
        options.jobs = jobs;
    }
    // A pool of its own: one connection per job.
    PostgresOptions pool_options = session.pool->options();
    pool_options.max_open = options.jobs;
    pool_options.max_idle = options.jobs;
    auto pool = OpenPostgres(std::move(pool_options));
    if (!pool) return Fail(pool.error().Wrap("cannot connect to the database"));
    auto report = VerifyChains(**pool, session.ctx, options);
    if (!report) return Fail(report.error().Wrap("verification could not read the database"));
    std::string out;
    for (const auto& line : report->lines) out += line + "\n";
    fmt::print("{}", out);
    std::fflush(stdout);
    if (!report->lines.empty()) return Fail(fmt::format("{} broken letters or seals", report->lines.size()));
    fmt::print("verified {} letters, {} chain rows, {} seals: no problems\n", report->letters, report->rows,
               report->seals);
    return {};
}

CommandSpec SealSpec() {
    return {
        "seal",
        "Close the current period of the letter chains now with a seal.",
        "Covers every chain row that no seal covers yet, as the server's seal job does at the end of each\n"
        "period. Waits for nothing: when another sealer is at work it says so and changes nothing.",
        {},
    };
}

Status Seal(Session& session, const Args& args) {
    LetterChainRepositoryImpl repository{DbExecutor(*session.pool)};
    auto seal = SealChains(session.tx, repository, session.ctx, Now());
    if (!seal) return Fail(seal.error().Wrap("cannot seal"));
    if (!*seal) {
        fmt::print("another sealer is at work; nothing sealed\n");
        return {};
    }
    fmt::print("sealed {} ({} letters)\n", SealName(**seal), (*seal)->Letters);
    return {};
}

}  // namespace kelvora::admin
