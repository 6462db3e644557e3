// A job queue's bookkeeping statement: its own transaction that does not wait for the WAL flush and
// leaves the connection as it found it, or a plain statement of the transaction its context carries.
#include "internal/repository/job_bookkeeping.hpp"

#include <gtest/gtest.h>

#include <string>

#include "integration/support/pg.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"

namespace kelvora {
namespace {

constexpr std::string_view kSetting = "SELECT current_setting('synchronous_commit')";

class JobBookkeepingTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        if (IsSkipped()) return;
        PostgresOptions options = itest::PoolOptions(*db_);
        // One connection: every statement below sees what the one before left on it.
        options.max_open = 1;
        pool_ = std::make_unique<Postgres>(std::move(options));
        // The test cluster runs without the flush wait; a session that waits shows what the statement turns off.
        ASSERT_TRUE(pool_->Exec(Context::Background(), "SET synchronous_commit = on"));
    }

    // Whether the connection is inside a transaction block.
    bool InTransaction(const DbExecutor& db) {
        auto probe = db.Exec(Context::Background(), "SAVEPOINT probe");
        if (probe) (void)db.Exec(Context::Background(), "ROLLBACK");
        return static_cast<bool>(probe);
    }

    std::string Text(const Result<Rows>& rows) {
        EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
        return rows && !rows->empty() ? std::string(rows->Text(0, 0)) : std::string();
    }

    std::unique_ptr<Postgres> pool_;
};

TEST_F(JobBookkeepingTest, RunsInACommittedTransactionOfItsOwnWithoutTheFlushWait) {
    const DbExecutor db(*pool_);
    const Context ctx = Context::Background();
    EXPECT_EQ(Text(ExecJobBookkeeping(ctx, db, kSetting, {})), "off");
    const std::string txid = Text(ExecJobBookkeeping(ctx, db, "SELECT txid_current()::text", {}));
    // Committed, and the setting ended with it.
    EXPECT_EQ(Text(db.Exec(ctx, "SELECT txid_status($1::bigint)", {Param(txid)})), "committed");
    EXPECT_EQ(Text(db.Exec(ctx, kSetting)), "on");
    EXPECT_FALSE(InTransaction(db));
}

TEST_F(JobBookkeepingTest, AFailureIsTheStatementsOwnAndLeavesNoTransactionOpen) {
    const DbExecutor db(*pool_);
    const Context ctx = Context::Background();
    struct Case {
        const char* sql;
        const char* sqlstate;
    };
    const Case cases[] = {
        {"SELECT 1 / 0", "22012"}, {"SELECT no_such_column FROM pg_class", "42703"},  // fails to prepare
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sql);
        auto failed = ExecJobBookkeeping(ctx, db, c.sql, {});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().sqlstate(), c.sqlstate) << failed.error().message();
        EXPECT_FALSE(InTransaction(db));
        EXPECT_EQ(Text(db.Exec(ctx, kSetting)), "on");
    }
}

TEST_F(JobBookkeepingTest, InsideATransactionItJoinsIt) {
    const DbExecutor db(*pool_);
    const TxManager tx(*pool_);
    std::string inside, outer;
    auto done = tx.WithTransaction(Context::Background(), [&](const Context& in) -> Status {
        outer = Text(db.Exec(in, "SELECT txid_current()::text"));
        inside = Text(ExecJobBookkeeping(in, db, "SELECT txid_current()::text", {}));
        EXPECT_EQ(Text(db.Exec(in, kSetting)), "on");
        return Fail(Error::Internal("roll back"));
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(inside, outer);
    EXPECT_EQ(Text(db.Exec(Context::Background(), "SELECT txid_status($1::bigint)", {Param(outer)})), "aborted");
}

}  // namespace
}  // namespace kelvora
