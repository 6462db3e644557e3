#include "cmd/admin/migrate.hpp"

#include <fmt/core.h>
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/admin/sql_script.hpp"
#include "internal/processor/letter_chain.hpp"
#include "internal/repository/letter_chain_repository.hpp"

namespace kelvora::admin {

namespace {

constexpr std::string_view kDefaultDir = "db/migrations";
// Any constant shared by every copy of the tool; two migrating instances queue on it.
// Tried rather than waited for: a session waiting inside a statement holds a snapshot, and a concurrent
// index build of the copy that holds the lock waits for every such snapshot, a deadlock.
constexpr std::string_view kTryLock = "SELECT pg_try_advisory_lock(7305871101)";
constexpr auto kLockRetry = std::chrono::milliseconds(200);
// The released schema without bookkeeping is recognised by its central table.
constexpr std::string_view kHasReleasedSchema = "SELECT to_regclass('public.letters_incoming') IS NOT NULL";
constexpr std::string_view kHasBookkeeping = "SELECT to_regclass('public.schema_migrations') IS NOT NULL";
// Written exactly so in db/schema.sql, so that both ways to a schema end in the same one.
constexpr std::string_view kCreateBookkeeping =
    "CREATE TABLE schema_migrations (\n"
    "    version    bigint      NOT NULL PRIMARY KEY,\n"
    "    name       text        NOT NULL,\n"
    "    applied_at timestamptz NOT NULL DEFAULT CURRENT_TIMESTAMP\n"
    ")";
constexpr std::string_view kApplied =
    "SELECT version, name, to_char(applied_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS') "
    "FROM schema_migrations ORDER BY version";
constexpr std::string_view kRecord = "INSERT INTO schema_migrations (version, name) VALUES ($1, $2)";
// Whether the index of that name (as a statement writes it) exists and is invalid.
constexpr std::string_view kIsInvalidIndex =
    "SELECT EXISTS (SELECT 1 FROM pg_index WHERE indexrelid = to_regclass($1) AND NOT indisvalid)";

struct Migration {
    long long version = 0;
    std::string name;
    std::filesystem::path file;
    bool outside_transaction = false;  // the file carries kOutsideTransactionMark
    // Pads the number to four digits, which gives back the file name without its extension:
    // version 7 with the name add_index becomes 0007_add_index.
    std::string Label() const { return fmt::format("{:04}_{}", version, name); }
};

// What schema_migrations holds for one version; the version itself is the key of the map these are
// kept in.
struct Applied {
    std::string name;
    std::string at;
};

// Binary mode hands the script to the server byte for byte.
Result<std::string> ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Fail("cannot read " + file.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The files NNNN_name.sql of the directory in version order; another .sql file is a mistake, not skipped.
Result<std::vector<Migration>> ReadDirectory(const std::filesystem::path& dir) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) return Fail("no migrations directory " + dir.string());
    static const std::regex pattern(R"(([0-9]{4})_([a-z0-9_]+)\.sql)");
    std::vector<Migration> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string file = entry.path().filename().string();
        if (entry.path().extension() != ".sql") continue;
        std::smatch m;
        if (!std::regex_match(file, m, pattern)) {
            return Fail("migration file " + file + " is not named NNNN_name.sql (lower case, digits, _)");
        }
        auto text = ReadText(entry.path());
        if (!text) return Fail(text.error());
        out.push_back({std::stoll(m[1].str()), m[2].str(), entry.path(), RunsOutsideTransaction(*text)});
    }
    if (ec) return Fail("cannot read " + dir.string() + ": " + ec.message());
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.version < b.version; });
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].version == out[i - 1].version) {
            return Fail("two migrations have the number " + fmt::format("{:04}", out[i].version));
        }
    }
    return out;
}

// A plain libpq session: migrations are scripts of many statements (the simple query protocol) and may
// run longer than the service's statement limit.
class PlainConn {
public:
    static Result<std::unique_ptr<PlainConn>> Open(const std::string& conninfo) {
        auto s = std::make_unique<PlainConn>();
        s->pg_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(s->pg_) != CONNECTION_OK) {
            return Fail("cannot connect to the database: " + OneLine(PQerrorMessage(s->pg_)));
        }
        PQsetNoticeProcessor(
            s->pg_, [](void*, const char*) {}, nullptr);
        if (auto set = s->Run("SET statement_timeout = 0"); !set) return Fail(set.error());
        return s;
    }
    PlainConn() = default;
    PlainConn(const PlainConn&) = delete;
    PlainConn& operator=(const PlainConn&) = delete;
    ~PlainConn() {
        if (pg_ != nullptr) PQfinish(pg_);
    }

    // Runs the text (one or more statements); the rows of the last one.
    Result<std::vector<std::vector<std::string>>> Run(std::string_view sql,
                                                      const std::vector<std::string>& params = {}) {
        const std::string text(sql);
        PGresult* res = nullptr;
        if (params.empty()) {
            res = PQexec(pg_, text.c_str());
        } else {
            std::vector<const char*> values;
            values.reserve(params.size());
            for (const auto& p : params) values.push_back(p.c_str());
            res = PQexecParams(pg_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
        }
        std::unique_ptr<PGresult, decltype(&PQclear)> owner(res, PQclear);
        if (auto failed = Failure(res); !failed) return Fail(failed.error());
        std::vector<std::vector<std::string>> rows;
        for (int r = 0; r < PQntuples(res); ++r) {
            auto& row = rows.emplace_back();
            for (int c = 0; c < PQnfields(res); ++c) row.emplace_back(PQgetvalue(res, r, c));
        }
        return rows;
    }

    // One statement with nullable parameters; the result as the service's statements give it.
    Result<Rows> Query(std::string_view sql, const Params& params) {
        const std::string text(sql);
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
        PGresult* res = PQexecParams(pg_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                     nullptr, nullptr, 0);
        Rows rows(res);  // owns the result either way
        if (auto failed = Failure(res); !failed) return Fail(failed.error());
        return rows;
    }

    // PostgreSQL writes a true boolean as "t" in text form. No row, no column or another value
    // counts as false; only a failed query is an error.
    Result<bool> Flag(std::string_view sql) {
        auto rows = Run(sql);
        if (!rows) return Fail(rows.error());
        return !rows->empty() && !rows->front().empty() && rows->front().front() == "t";
    }

    // True only inside a transaction block that has not failed; both an ended transaction and an
    // aborted one give false.
    bool InTransaction() const { return PQtransactionStatus(pg_) == PQTRANS_INTRANS; }
    // The outcome is dropped on purpose: callers are already returning the error that led here,
    // and that one should reach the user.
    void Rollback() { PQclear(PQexec(pg_, "ROLLBACK")); }

private:
    // The error of a failed statement, as the service's statements report it.
    Status Failure(PGresult* res) const {
        const auto status = PQresultStatus(res);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return {};
        const char* message = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
        const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
        if (message == nullptr) return Fail(OneLine(PQerrorMessage(pg_)));
        return Fail(fmt::format("ERROR: {} (SQLSTATE {})", message, code ? code : "?????"));
    }

    // libpq ends its messages with a line break and may spread them over several lines: "a\nb\n"
    // becomes "a b", which fits the one-line error output.
    static std::string OneLine(std::string text) {
        std::replace(text.begin(), text.end(), '\n', ' ');
        while (!text.empty() && text.back() == ' ') text.pop_back();
        return text;
    }
    PGconn* pg_ = nullptr;
};

// The session as the repositories' handle, for steps of a migration that are not SQL.
class PlainDb final : public Db {
public:
    explicit PlainDb(PlainConn& c) : c_(c) {}
    Result<Rows> Exec(const Context&, std::string_view sql, const Params& params = {}) override {
        return c_.Query(sql, params);
    }

private:
    PlainConn& c_;
};

// 0009: the chains of the letters that exist, built from their log rows and sealed as "migration".
Status BuildChains(PlainConn& c) {
    PlainDb db(c);
    LetterChainRepositoryImpl repository{DbExecutor(db)};
    auto letters = BuildMissingChains(repository, Context::Background());
    if (!letters) return Fail(letters.error().Wrap("cannot build the letter chains"));
    fmt::print("built the chains of {} letters and sealed them as \"migration\"\n", *letters);
    return {};
}

// Steps that run after a file's SQL, in its transaction.
Status AfterFile(PlainConn& c, const Migration& m) {
    if (m.version == 9 && m.name == "letter_chains") return BuildChains(c);
    return {};
}

// Keyed and ordered by version, which the table's primary key keeps unique. Needs the table to
// exist, so callers either run Bootstrap or test for it first.
Result<std::map<long long, Applied>> ReadApplied(PlainConn& c) {
    auto rows = c.Run(kApplied);
    if (!rows) return Fail(rows.error());
    std::map<long long, Applied> out;
    for (const auto& row : *rows) out[std::stoll(row[0])] = {row[1], row[2]};
    return out;
}

// A database made from the released schema gets the bookkeeping table with the first migration recorded
// as applied; an empty one gets the table alone.
Status Bootstrap(PlainConn& c, const std::vector<Migration>& migrations) {
    auto has = c.Flag(kHasBookkeeping);
    if (!has) return Fail(has.error());
    // The usual case after the first run: the bookkeeping exists and nothing is changed.
    if (*has) return {};
    auto released = c.Flag(kHasReleasedSchema);
    if (!released) return Fail(released.error());
    // Table and first row go into one transaction. A table committed without the row would make
    // the next run skip this function and execute 0001 against tables that already exist.
    if (auto begun = c.Run("BEGIN"); !begun) return Fail(begun.error());
    // The lambda is called on the spot; its early returns meet in one Status, so a single place
    // below does the rollback.
    auto steps = [&]() -> Status {
        if (auto made = c.Run(kCreateBookkeeping); !made) return Fail(made.error());
        if (*released) {
            // The list is sorted, so looking at its first entry is enough to know whether number 1
            // is there; a file numbered 0000 in front of it leads to the refusal too.
            if (migrations.empty() || migrations.front().version != 1) {
                return Fail("the tables exist but there is no migration 0001 to record them as");
            }
            if (auto rec = c.Run(kRecord, {"1", migrations.front().name}); !rec) return Fail(rec.error());
        }
        if (auto done = c.Run("COMMIT"); !done) return Fail(done.error());
        return {};
    }();
    if (!steps) {
        c.Rollback();
        return Fail(steps.error().Wrap("cannot create schema_migrations"));
    }
    if (*released) fmt::print("the tables exist: recorded {} as applied\n", migrations.front().Label());
    return {};
}

// The file's statements, refused when one of them would end or mark the tool's transaction: the tool
// owns the transaction, and a file ending it would commit part of itself without its bookkeeping row.
Result<std::vector<SqlStatement>> ReadStatements(const Migration& m) {
    auto text = ReadText(m.file);
    if (!text) return Fail(text.error());
    auto statements = SplitStatements(*text);
    if (!statements) return Fail(statements.error());
    for (const auto& st : *statements) {
        if (IsTransactionControl(st.text)) {
            return Fail(
                fmt::format("line {}: {} controls the transaction; the file must not contain BEGIN, COMMIT "
                            "or ROLLBACK (or END, ABORT, START, SAVEPOINT, RELEASE, PREPARE TRANSACTION)",
                            st.line, LeadingWords(st.text, 3)));
        }
    }
    return statements;
}

// The statements in one transaction with the migration's row; the status is checked after each, so
// nothing the server might do on its own ends the transaction unnoticed.
Status ApplyInTransaction(PlainConn& c, const Migration& m, const std::vector<SqlStatement>& statements) {
    if (auto begun = c.Run("BEGIN"); !begun) return Fail(begun.error());
    auto steps = [&]() -> Status {
        for (const auto& st : statements) {
            if (auto ran = c.Run(st.text); !ran) return Fail(ran.error().Wrap(fmt::format("line {}", st.line)));
            if (!c.InTransaction()) {
                return Fail(fmt::format("line {}: the statement ended the transaction", st.line));
            }
        }
        if (auto after = AfterFile(c, m); !after) return after;
        if (auto rec = c.Run(kRecord, {std::to_string(m.version), m.name}); !rec) return Fail(rec.error());
        if (auto done = c.Run("COMMIT"); !done) return Fail(done.error());
        return {};
    }();
    if (!steps) {
        c.Rollback();
        return Fail(steps.error().Wrap("migration " + m.Label() + " failed, nothing of it was applied"));
    }
    return {};
}

// A file marked to run outside a transaction: each statement on its own, the row written after the
// last. A run stopped part way leaves what the earlier statements did; the statements are written so
// that running them again finishes the work, and an index that an interrupted concurrent build left
// invalid is dropped before it is built again.
Status ApplyOutsideTransaction(PlainConn& c, const Migration& m, const std::vector<SqlStatement>& statements) {
    for (const auto& st : statements) {
        auto step = [&]() -> Status {
            if (const std::string index = ConcurrentIndexName(st.text); !index.empty()) {
                auto invalid = c.Run(kIsInvalidIndex, {index});
                if (!invalid) return Fail(invalid.error());
                if (!invalid->empty() && invalid->front().front() == "t") {
                    if (auto dropped = c.Run("DROP INDEX CONCURRENTLY IF EXISTS " + index); !dropped) {
                        return Fail(dropped.error());
                    }
                }
            }
            if (auto ran = c.Run(st.text); !ran) return Fail(ran.error());
            if (c.InTransaction()) {
                c.Rollback();
                return Fail("the statement left a transaction open");
            }
            return {};
        }();
        if (!step) {
            return Fail(step.error().Wrap(
                fmt::format("migration {} (outside a transaction) failed at line {}; the statements before it stay "
                            "applied and the next run repeats the file",
                            m.Label(), st.line)));
        }
    }
    if (auto rec = c.Run(kRecord, {std::to_string(m.version), m.name}); !rec) {
        return Fail(rec.error().Wrap("migration " + m.Label() + " ran but could not be recorded"));
    }
    return {};
}

Status Apply(PlainConn& c, const Migration& m) {
    auto statements = ReadStatements(m);
    if (!statements) return Fail(statements.error().Wrap("migration " + m.Label()));
    const auto start = std::chrono::steady_clock::now();
    Status done =
        m.outside_transaction ? ApplyOutsideTransaction(c, m, *statements) : ApplyInTransaction(c, m, *statements);
    if (!done) return done;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    fmt::print("applied {} ({:.1f} s)\n", m.Label(), static_cast<double>(ms.count()) / 1000.0);
    return {};
}

Status PrintStatus(PlainConn& c, const std::vector<Migration>& migrations) {
    auto has = c.Flag(kHasBookkeeping);
    if (!has) return Fail(has.error());
    std::map<long long, Applied> applied;
    if (*has) {
        auto read = ReadApplied(c);
        if (!read) return Fail(read.error());
        applied = std::move(*read);
    } else {
        auto released = c.Flag(kHasReleasedSchema);
        if (!released) return Fail(released.error());
        if (*released) applied[1] = {"", "(tables present, recorded at the next migrate)"};
    }
    std::string out;
    for (const auto& m : migrations) {
        auto it = applied.find(m.version);
        out += fmt::format("{}\t{}{}\n", m.Label(), it == applied.end() ? "pending" : "applied " + it->second.at,
                           m.outside_transaction ? "\t(outside a transaction, one statement at a time)" : "");
    }
    for (const auto& [version, a] : applied) {
        const bool known =
            std::any_of(migrations.begin(), migrations.end(), [&](const auto& m) { return m.version == version; });
        if (!known) out += fmt::format("{:04}_{}\tapplied {} (no such file here)\n", version, a.name, a.at);
    }
    fmt::print("{}", out);
    return {};
}

}  // namespace

CommandSpec MigrateSpec() {
    return {
        "migrate",
        "Bring the database's schema up to date with the numbered files of db/migrations.",
        "Applies, in number order, every file NNNN_name.sql that the table schema_migrations does not list, each in\n"
        "one transaction together with its schema_migrations row; a failing file changes nothing and stops the run.\n"
        "An advisory lock lets only one copy migrate at a time (others wait, then find nothing left to do). A\n"
        "database made from the first released schema, without schema_migrations, gets 0001 recorded as applied\n"
        "without running it. A file whose leading comments hold the line \"-- migrate: outside a transaction\" runs\n"
        "one statement at a time outside any transaction (for CREATE INDEX CONCURRENTLY, which does not stop\n"
        "reads or writes); its statements must be safe to run again, since a failure keeps the earlier ones and the\n"
        "next run repeats the file. No file may contain BEGIN, COMMIT, ROLLBACK or another transaction control.\n"
        "--status lists the files as applied or pending, names those run outside a transaction, and changes\n"
        "nothing.",
        {{"status", "", "list the migrations and whether each is applied; change nothing", false},
         {"dir", "DIR", "the directory of the files (default db/migrations under the working directory)", false}},
    };
}

Status Migrate(Session& session, const Args& args) {
    const std::filesystem::path dir = args.Has("dir") ? args.Get("dir") : std::string(kDefaultDir);
    auto migrations = ReadDirectory(dir);
    if (!migrations) return Fail(migrations.error());
    auto conn = PlainConn::Open(session.pool->options().conninfo);
    if (!conn) return Fail(conn.error());
    PlainConn& c = **conn;
    if (args.Has("status")) return PrintStatus(c, *migrations);

    for (bool told = false;;) {
        auto locked = c.Flag(kTryLock);
        if (!locked) return Fail(locked.error().Wrap("cannot take the migration lock"));
        if (*locked) break;
        if (!told) fmt::print("another copy is migrating; waiting for it\n");
        told = true;
        std::this_thread::sleep_for(kLockRetry);
    }
    if (auto made = Bootstrap(c, *migrations); !made) return made;
    auto applied = ReadApplied(c);
    if (!applied) return Fail(applied.error());
    int count = 0;
    for (const auto& m : *migrations) {
        if (applied->contains(m.version)) continue;
        if (auto done = Apply(c, m); !done) return done;
        ++count;
    }
    if (count == 0) {
        fmt::print("the schema is up to date{}\n", migrations->empty() ? "" : " (" + migrations->back().Label() + ")");
    }
    return {};
}

}  // namespace kelvora::admin
