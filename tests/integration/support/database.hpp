#pragma once

#include <concepts>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/support/env.hpp"

struct pg_conn;

namespace kelvora::itest {

// One bound statement parameter: text, a number, a boolean or SQL NULL (std::nullopt).
struct SqlParam {
    std::optional<std::string> value;

    SqlParam(std::nullopt_t) {}
    SqlParam(const char* v) : value(v) {}
    SqlParam(std::string v) : value(std::move(v)) {}
    SqlParam(std::string_view v) : value(std::string(v)) {}
    SqlParam(std::optional<std::string> v) : value(std::move(v)) {}
    template <std::integral T>
    SqlParam(T v) : value(std::same_as<T, bool> ? (v ? "true" : "false") : std::to_string(v)) {}
    SqlParam(double v) : value(std::to_string(v)) {}
};

using SqlRow = std::vector<std::optional<std::string>>;  // NULL is nullopt
using SqlRows = std::vector<SqlRow>;

// A database of its own for one test, copied from the schema template; dropped on destruction.
// Statement failures throw std::runtime_error carrying the server's message.
class TestDatabase {
public:
    explicit TestDatabase(const TestEnv& env = TestEnv::Require());
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    const std::string& name() const { return name_; }
    const std::string& host() const { return env_.pg_host; }
    const std::string& port() const { return env_.pg_port; }
    const std::string& user() const { return env_.pg_user; }
    const std::string& password() const { return env_.pg_password; }
    // libpq keyword/value string for this database.
    std::string ConnectionString() const;

    // One statement with $1.. parameters; returns its rows as text. Without parameters the text may hold
    // several statements (the rows are those of the last one). Safe to call from several threads.
    SqlRows Exec(std::string_view sql, const std::vector<SqlParam>& params = {});
    // First column of the first row; nullopt for NULL; throws when there is no row.
    std::optional<std::string> Scalar(std::string_view sql, const std::vector<SqlParam>& params = {});
    // Scalar as a number (COUNT(*) and the like).
    long long Count(std::string_view sql, const std::vector<SqlParam>& params = {});

private:
    const TestEnv& env_;
    std::string name_;
    std::mutex mutex_;
    pg_conn* conn_ = nullptr;
};

// Connects to a database of the test cluster; throws on failure. Close with PQfinish.
pg_conn* ConnectTestCluster(const TestEnv& env, std::string_view dbname);

// A lock on one table, held in a transaction of a session of the test's own: statements on the table wait
// in the database until Release (or the end of the object), so requests stay in flight as long as the test
// wants. `mode` is a lock mode such as "ACCESS EXCLUSIVE".
class TableLock {
public:
    TableLock(const TestDatabase& db, std::string_view table, std::string_view mode);
    ~TableLock();
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool held() const { return error_.empty(); }
    // Why the lock could not be taken or released; empty while all went well.
    const std::string& error() const { return error_; }
    // Commits and ends the session; false (with error()) when the commit failed.
    bool Release();

private:
    pg_conn* conn_ = nullptr;
    std::string error_;
};

}  // namespace kelvora::itest
