/*
 * Carries out the commands that verify and seal the letter chains, each with a function that
 * describes it and one that does the work. Verify turns its arguments into options, ties a set of
 * connections to one database snapshot, lets VerifyChains read through them and prints the report.
 * Seal builds a sealing service on the session's own pool and asks it once to close the period.
 * Both read the audit settings first and return failures as a Status.
 */
#include "cmd/admin/audit.hpp"

#include <fmt/core.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "config/configs.hpp"
#include "internal/client/timestamp_client.hpp"
#include "internal/db/pool.hpp"
#include "internal/processor/letter_chain.hpp"
#include "internal/processor/letter_chain_verifier.hpp"
#include "internal/repository/letter_chain_repository.hpp"
#include "internal/service/chain_seal_service.hpp"

namespace kelvora::admin {

namespace {

// REPEATABLE READ keeps one snapshot for the whole transaction, and PostgreSQL requires at least
// this level to adopt an exported one.
constexpr std::string_view kBeginSnapshot = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
// The exported snapshot can be adopted only while the exporting transaction is open.
constexpr std::string_view kExportSnapshot = "SELECT pg_export_snapshot()";

// A connection held for one job of the verification, inside its read-only transaction (which ends
// with the connection).
class HeldConnection final : public Db {
public:
    explicit HeldConnection(PooledConn conn) : conn_(std::move(conn)) {}
    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override {
        return conn_.Exec(ctx, sql, params);
    }

private:
    // Owning the connection keeps its transaction open until this object is destroyed.
    PooledConn conn_;
};

// A snapshot id as an SQL literal (SET TRANSACTION SNAPSHOT takes no parameter); the server makes the
// ids, which hold only hex digits and dashes, but quoting keeps anything else inert.
std::string QuotedLiteral(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        // Doubles each quote, so a'b becomes 'a''b'.
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// The "audit" section of the configuration the session was opened with.
Result<Audit> AuditSettings() {
    auto config = LoadConfigFrom(ConfigFilePath(RunModeFor(std::getenv("ENV_MODE"))));
    if (!config) return Fail(config.error());
    return config->audit;
}

// RFC 3339, or a calendar date meaning its start in UTC.
std::optional<Time> ParseSince(const std::string& text) {
    if (auto t = ParseRfc3339(text)) return t;
    // Only ten characters can be a plain date: 2027-01-03 is read as 2027-01-03T00:00:00Z. Other
    // text of that length fails in the second parse.
    if (text.size() == 10) return ParseRfc3339(text + "T00:00:00Z");
    return std::nullopt;
}

}  // namespace

// Verify looks the options up by the names given here, so both must change together.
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
    auto audit = AuditSettings();
    if (!audit) return Fail(audit.error());
    // Without a CA file the callback stays empty, and the summary says that timestamps were not
    // checked.
    if (!audit->tsa_ca_file.empty()) {
        options.timestamps = [ca = audit->tsa_ca_file](const LetterChainSeal& seal) {
            // Reads the token without a check, so the callback must be called only for seals that
            // have one. A check that itself fails counts as no match.
            auto matches = TimestampMatches(ca, *seal.TsaToken, seal.SealHash);
            return matches && *matches;
        };
    }
    int jobs = 4;
    if (args.Has("jobs")) {
        const std::string& text = args.Get("jobs");
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), jobs);
        // The whole text must be used up: "4x" stops before the x and is refused, and a number too
        // large for int sets `ec`.
        if (ec != std::errc() || end != text.data() + text.size() || jobs < 1 || jobs > 64) {
            return Fail("--jobs must be a number from 1 to 64");
        }
    }
    // A pool of its own: one connection per job, all in one exported snapshot.
    PostgresOptions pool_options = session.pool->options();
    // The loop below holds all its connections at once, so the pool must allow as many as there
    // are jobs.
    pool_options.max_open = jobs;
    pool_options.max_idle = jobs;
    auto pool = OpenPostgres(std::move(pool_options));
    if (!pool) return Fail(pool.error().Wrap("cannot connect to the database"));
    std::vector<std::unique_ptr<HeldConnection>> held;
    std::vector<Db*> connections;
    std::string snapshot;
    // The order matters: each connection begins its transaction first, the first one exports its
    // snapshot, and the others adopt it before they run any query, as PostgreSQL demands.
    for (int j = 0; j < jobs; ++j) {
        auto conn = (*pool)->Acquire(session.ctx);
        if (!conn) return Fail(conn.error().Wrap("cannot connect to the database"));
        if (auto begun = conn->Exec(session.ctx, kBeginSnapshot); !begun) return Fail(begun.error());
        if (j == 0) {
            auto exported = conn->Exec(session.ctx, kExportSnapshot);
            if (!exported) return Fail(exported.error());
            snapshot = std::string(exported->Text(0, 0));
        } else if (auto set = conn->Exec(session.ctx, "SET TRANSACTION SNAPSHOT " + QuotedLiteral(snapshot)); !set) {
            return Fail(set.error());
        }
        // Each object is allocated on its own, so the pointers in `connections` stay valid while
        // `held` grows.
        held.push_back(std::make_unique<HeldConnection>(std::move(*conn)));
        connections.push_back(held.back().get());
    }
    auto report = VerifyChains(session.ctx, connections, options);
    std::string out;
    for (const auto& line : report->lines) out += line + "\n";
    fmt::print("{}", out);
    // Puts the lines out before the failure is returned to the caller.
    std::fflush(stdout);
    if (!report->lines.empty()) return Fail(fmt::format("{} broken letters or seals", report->lines.size()));
    fmt::print("verified {} letters, {} chain rows, {} seals{}: no problems\n", report->letters, report->rows,
               report->seals, options.timestamps ? "" : " (timestamps not checked: no audit.tsa-ca-file)");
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

// Closes the period up to the present moment. Finding another sealer at work is reported as
// success, since nothing went wrong.
Status Seal(Session& session, const Args& args) {
    auto audit = AuditSettings();
    if (!audit) return Fail(audit.error());
    std::unique_ptr<TimestampClientImpl> timestamps;
    if (!audit->tsa_url.empty()) {
        // Checked before the client is built, as it takes both the address and the CA file.
        if (audit->tsa_ca_file.empty()) return Fail("audit.tsa-ca-file is needed with audit.tsa-url");
        timestamps = std::make_unique<TimestampClientImpl>(audit->tsa_url, audit->tsa_ca_file);
    }
    LetterChainRepositoryImpl repository{DbExecutor(*session.pool)};
    // The sealer gets a plain pointer, null when no timestamp service is configured; `timestamps`
    // keeps ownership and must outlive it.
    ChainSealService sealer(session.tx, repository, timestamps.get(), std::chrono::minutes(1), nullptr);
    auto seal = sealer.SealPeriod(session.ctx, Now());
    if (!seal) return Fail(seal.error().Wrap("cannot seal"));
    // Two levels: a failed result was handled above, while an empty value means that no seal was
    // made.
    if (!*seal) {
        fmt::print("another sealer is at work; nothing sealed\n");
        return {};
    }
    fmt::print("sealed {} ({} letters{})\n", SealName(**seal), (*seal)->Letters, timestamps ? ", timestamped" : "");
    return {};
}

}  // namespace kelvora::admin
