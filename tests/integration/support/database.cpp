/*
 * Gives each test its own PostgreSQL database by cloning a template, runs SQL on it through libpq,
 * and drops it at the end. Creation and removal go through short-lived connections to the
 * "postgres" database, while statements share one connection guarded by a mutex. Scalar and Count
 * are built on Exec, which copies results into plain strings. TableLock opens a further session to
 * the same database, so its lock blocks other sessions until it is released.
 */
#include "integration/support/database.hpp"

#include <libpq-fe.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

namespace kelvora::itest {
namespace {

// Inside single quotes libpq needs a backslash before a quote or backslash: it's becomes 'it\'s'.
// The quotes also let an empty value, such as a missing password, stand as ''.
std::string QuoteConnValue(std::string_view v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

std::string ConnString(const TestEnv& env, std::string_view dbname) {
    return "host=" + QuoteConnValue(env.pg_host) + " port=" + QuoteConnValue(env.pg_port) +
           " user=" + QuoteConnValue(env.pg_user) + " password=" + QuoteConnValue(env.pg_password) +
           " dbname=" + QuoteConnValue(dbname) + " connect_timeout=10 application_name=kelvora_tests";
}

// Sixteen random hex digits after the prefix make clashes between parallel test processes very
// unlikely. The 19 characters stay well under PostgreSQL's 63-byte limit for names, so nothing is
// cut off.
std::string RandomDbName() {
    static thread_local std::mt19937_64 rng(std::random_device{}());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name = "kt_";
    for (int i = 0; i < 16; ++i) name += kHex[rng() % 16];
    return name;
}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

// Copies every cell, so the rows outlive the PGresult. PQgetvalue gives an empty string for NULL
// too, hence the separate PQgetisnull check.
SqlRows Rows(PGresult* res) {
    SqlRows rows;
    const int n = PQntuples(res), cols = PQnfields(res);
    rows.reserve(n);
    for (int r = 0; r < n; ++r) {
        SqlRow row;
        row.reserve(cols);
        for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(res, r, c)) {
                row.emplace_back(std::nullopt);
            } else {
                row.emplace_back(std::string(PQgetvalue(res, r, c), PQgetlength(res, r, c)));
            }
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// Runs one command on the maintenance connection; returns the SQLSTATE and message on failure.
bool RunAdmin(PGconn* conn, const std::string& sql, std::string& sqlstate, std::string& message) {
    ResultPtr res(PQexec(conn, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return true;
    // Null when the error did not come from the server, for example after a lost connection; the
    // state is then left empty.
    const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
    sqlstate = state != nullptr ? state : "";
    message = PQerrorMessage(conn);
    return false;
}

// Database names cannot be bound as parameters, so they are quoted into the statement with inner
// double quotes doubled: a"b becomes "a""b".
std::string QuoteIdent(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

}  // namespace

// The caller owns the returned connection. On failure the message is copied before PQfinish, which
// frees the connection together with its error text.
pg_conn* ConnectTestCluster(const TestEnv& env, std::string_view dbname) {
    PGconn* conn = PQconnectdb(ConnString(env, dbname).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect to test database " + std::string(dbname) + ": " + message);
    }
    // By default libpq prints server notices to stderr; the empty handler keeps them out of the
    // test output.
    PQsetNoticeProcessor(
        conn, [](void*, const char*) {}, nullptr);
    return conn;
}

// Blocks until the table lock is granted. A failed connection throws, but a refused lock is only
// recorded in error_, so callers need to check held().
TableLock::TableLock(const TestDatabase& db, std::string_view table, std::string_view mode)
    : conn_(ConnectTestCluster(TestEnv::Require(), db.name())) {
    // LOCK TABLE lasts only as long as its transaction, so BEGIN is sent with it and no COMMIT
    // follows here. Table and mode go in as SQL text because neither can be a parameter.
    const std::string sql = "BEGIN; LOCK TABLE " + std::string(table) + " IN " + std::string(mode) + " MODE";
    PGresult* res = PQexec(conn_, sql.c_str());
    if (PQresultStatus(res) != PGRES_COMMAND_OK) error_ = PQerrorMessage(conn_);
    PQclear(res);
}

// Ending the session with the transaction still open makes the server roll it back, which also
// frees the lock.
TableLock::~TableLock() {
    if (conn_ != nullptr) PQfinish(conn_);
}

// The first call ends the session whatever COMMIT returns. Later calls find no connection and just
// report whether an error was ever recorded.
bool TableLock::Release() {
    if (conn_ == nullptr) return held();
    PGresult* res = PQexec(conn_, "COMMIT");
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    if (!ok) error_ = PQerrorMessage(conn_);
    PQclear(res);
    PQfinish(conn_);
    conn_ = nullptr;
    return ok;
}

// env_ is kept as a reference, so the environment must outlive this object; the one from
// TestEnv::Require lives until the process exits.
TestDatabase::TestDatabase(const TestEnv& env) : env_(env), name_(RandomDbName()) {
    PGconn* admin = ConnectTestCluster(env_, "postgres");
    const std::string sql = "CREATE DATABASE " + QuoteIdent(name_) + " TEMPLATE " + QuoteIdent(env_.pg_template);
    // CREATE DATABASE refuses a template with open sessions, which other tests' copies briefly hold.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::minstd_rand jitter(std::random_device{}());
    std::string sqlstate, message;
    bool created = false;
    while (!(created = RunAdmin(admin, sql, sqlstate, message))) {
        // Only a template in use is worth waiting for; any other error ends the loop at once. The
        // message text is a second way to recognise the same condition.
        const bool busy = sqlstate == "55006" || message.find("is being accessed by other users") != std::string::npos;
        if (!busy || std::chrono::steady_clock::now() > deadline) break;
        // A random wait of 20 to 99 ms keeps parallel tests from retrying in step.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + jitter() % 80));
    }
    PQfinish(admin);
    if (!created) throw std::runtime_error("CREATE DATABASE " + name_ + " failed: " + message);
    try {
        conn_ = ConnectTestCluster(env_, name_);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the new database has to be
        // dropped here.
        admin = ConnectTestCluster(env_, "postgres");
        RunAdmin(admin, "DROP DATABASE IF EXISTS " + QuoteIdent(name_) + " WITH (FORCE)", sqlstate, message);
        PQfinish(admin);
        throw;
    }
}

// Closes its own session first; FORCE then ends sessions others still have on the database, which
// would otherwise make the drop fail. Errors become warnings because an exception leaving a
// destructor would end the process.
TestDatabase::~TestDatabase() {
    if (conn_ != nullptr) PQfinish(conn_);
    try {
        PGconn* admin = ConnectTestCluster(env_, "postgres");
        std::string sqlstate, message;
        if (!RunAdmin(admin, "DROP DATABASE IF EXISTS " + QuoteIdent(name_) + " WITH (FORCE)", sqlstate, message)) {
            std::cerr << "warning: could not drop " << name_ << ": " << message << '\n';
        }
        PQfinish(admin);
    } catch (const std::exception& e) {
        std::cerr << "warning: could not drop " << name_ << ": " << e.what() << '\n';
    }
}

std::string TestDatabase::ConnectionString() const { return ConnString(env_, name_); }

// The mutex is needed because a PGconn must not be used by two threads at once; it also keeps
// PQerrorMessage tied to this statement. PQexec accepts several statements in one text,
// PQexecParams only one.
SqlRows TestDatabase::Exec(std::string_view sql, const std::vector<SqlParam>& params) {
    std::lock_guard lock(mutex_);
    const std::string text(sql);
    PGresult* raw = nullptr;
    if (params.empty()) {
        raw = PQexec(conn_, text.c_str());
    } else {
        std::vector<const char*> values;
        values.reserve(params.size());
        // The pointers refer to strings in params, which outlive the call. A null pointer is sent
        // as SQL NULL.
        for (const auto& p : params) values.push_back(p.value ? p.value->c_str() : nullptr);
        raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                           nullptr, 0);
    }
    ResultPtr res(raw, &PQclear);
    const auto status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("SQL failed: " + std::string(PQerrorMessage(conn_)) + "  in: " + text);
    }
    return Rows(res.get());
}

// A missing row throws, while a NULL cell comes back as nullopt, so callers can tell the two
// apart.
std::optional<std::string> TestDatabase::Scalar(std::string_view sql, const std::vector<SqlParam>& params) {
    SqlRows rows = Exec(sql, params);
    if (rows.empty() || rows.front().empty()) throw std::runtime_error("no row from: " + std::string(sql));
    return rows.front().front();
}

long long TestDatabase::Count(std::string_view sql, const std::vector<SqlParam>& params) {
    auto value = Scalar(sql, params);
    if (!value) throw std::runtime_error("NULL from: " + std::string(sql));
    return std::stoll(*value);
}

}  // namespace kelvora::itest
