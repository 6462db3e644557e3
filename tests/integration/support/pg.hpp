#pragma once

// Pools of the persistence layer over the test databases.

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "integration/support/database.hpp"
#include "integration/support/env.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"

namespace kelvora::itest {

inline PostgresOptions PoolOptions(const TestEnv& env, std::string_view dbname) {
    PostgresOptions o;
    o.conninfo =
        LibpqConninfo(env.pg_host, env.pg_port, dbname, env.pg_user, env.pg_password, "disable", "Asia/Jakarta");
    o.max_idle = 4;
    o.max_open = 8;
    return o;
}

inline PostgresOptions PoolOptions(const TestDatabase& db) { return PoolOptions(TestEnv::Require(), db.name()); }

// One database per suite, made by its first test and dropped after its last, for tests of the persistence
// layer that open their own pools. A derived SetUp calls this one first and returns when IsSkipped().
class DatabaseSuiteTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete db_;
        db_ = nullptr;
    }
    void SetUp() override {
        KELVORA_REQUIRE_TEST_ENV();
        if (db_ == nullptr) db_ = new TestDatabase();  // a failure here fails the test
    }

    inline static TestDatabase* db_ = nullptr;
};

// Passes statements to another handle and counts them.
class CountingDb final : public Db {
public:
    explicit CountingDb(Db& inner) : inner_(inner) {}
    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override {
        ++count_;
        return inner_.Exec(ctx, sql, params);
    }
    int count() const { return count_.load(); }

private:
    Db& inner_;
    std::atomic<int> count_{0};
};

// A lock held by a session of the test: statements that take it wait in the server until it goes.
class AdvisoryLock {
public:
    AdvisoryLock(const TestDatabase& db, int key)
        : conn_(ConnectTestCluster(TestEnv::Require(), db.name()), &PQfinish), key_(std::to_string(key)) {
        PQclear(PQexec(conn_.get(), ("SELECT pg_advisory_lock(" + key_ + ")").c_str()));
    }
    void Release() { PQclear(PQexec(conn_.get(), ("SELECT pg_advisory_unlock(" + key_ + ")").c_str())); }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_;
    std::string key_;
};

}  // namespace kelvora::itest
