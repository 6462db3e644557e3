/*
 * Exercises transactions against a real database: commit, rollback on an error or exception,
 * nesting, cancellation, use from a foreign fiber or thread, and batches. Tests pass
 * WithTransaction a callback that receives a carrier context; DBFromContext turns the carrier into
 * the transaction's handle, and a context without a transaction into the pool. Label rows are
 * stamped with the fixture's tag in their color column and counted through db_, outside the
 * transaction, so the counts see committed rows only. Some tests end by comparing open with idle
 * connections, which are equal when none is still checked out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "integration/support/fiber_thread.hpp"
#include "integration/support/pg.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"

namespace kelvora {
namespace {

using itest::TestEnv;

// Serves only as a type key for Context::With, to attach a value that has nothing to do with the
// transaction.
struct OtherKey {};

class TxTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        if (IsSkipped()) return;
        // Several tests need two connections at once, one held by the open transaction and one for
        // a statement or a nested transaction beside it, so the pool's limit has to allow that.
        pool_ = std::make_unique<Postgres>(itest::PoolOptions(*db_));
        tx_ = std::make_unique<TxManager>(*pool_);
        tag_ = UuidText(NewUuid()).substr(0, 8) + UuidText(NewUuid()).substr(0, 8);  // fits color varchar(16)
    }

    // Writes a label named name through whatever handle ctx selects.
    Status AddLabel(const Context& ctx, const std::string& name) {
        // The context matters twice: it selects the handle and is also passed to Exec. A database
        // error comes back as a Status, so a callback can return it and thereby fail its
        // transaction.
        auto r = DBFromContext(ctx, *pool_)
                     .Exec(ctx, "INSERT INTO labels (name, color) VALUES ($1, $2)", {Param(name), Param(tag_)});
        if (!r) return Fail(r.error());
        return {};
    }
    // The tag keeps out rows of other tests that use the same names; "one", for example, is
    // inserted by more than one test.
    long long Labels(const std::string& name) {
        return db_->Count("SELECT count(*) FROM labels WHERE name = $1 AND color = $2", {name, tag_});
    }
    long long LabelsOfTest() { return db_->Count("SELECT count(*) FROM labels WHERE color = $1", {tag_}); }

    // tx_ is built on *pool_, so pool_ comes first here and is destroyed last.
    std::unique_ptr<Postgres> pool_;
    std::unique_ptr<TxManager> tx_;
    std::string tag_;
};

TEST_F(TxTest, CarrierWriteIsUndoneWhileRequestContextWriteRemains) {
    const Context request;
    auto st = tx_->WithTransaction(request, [&](const Context& carrier) -> Status {
        EXPECT_TRUE(AddLabel(carrier, "in-tx"));
        // The request context stays without a transaction even while one begun from it is open, so
        // this insert goes through the pool, commits by itself and survives the abort.
        EXPECT_TRUE(AddLabel(request, "outside"));
        return Fail(Error::Internal("abort"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(Labels("in-tx"), 0);
    EXPECT_EQ(Labels("outside"), 1);
}

TEST_F(TxTest, RollbackAfterThreeInsertsLeavesNone) {
    auto st = tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
        for (const char* name : {"one", "two", "three"}) {
            if (auto s = AddLabel(carrier, name); !s) return s;
        }
        EXPECT_EQ(LabelsOfTest(), 0);  // not visible outside before commit
        // The three inserts have succeeded by now, so it is the callback's error alone that causes
        // the rollback, not a failed statement.
        return Fail(Error::Internal("after three"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(LabelsOfTest(), 0);
}

TEST_F(TxTest, FnErrorIsReturnedUnchanged) {
    // The errors differ in what they carry, down to a SQLSTATE beneath a Wrap, so that a change
    // made on the way out shows up in the fields compared below.
    const Error errors[] = {Error::Validation("bad letter", "1234"), Error::NotFound(),
                            Error::Database("ERROR: x (SQLSTATE 23503)", "23503").Wrap("outer")};
    for (const Error& want : errors) {
        auto st = tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
            EXPECT_TRUE(AddLabel(carrier, "x"));
            return Fail(want);
        });
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), want.kind());
        EXPECT_EQ(st.error().message(), want.message());
        EXPECT_EQ(st.error().code(), want.code());
        EXPECT_EQ(st.error().sqlstate(), want.sqlstate());
    }
    // One count after the loop covers the rollbacks of all its rounds, since each would have left
    // a row "x" with this tag.
    EXPECT_EQ(LabelsOfTest(), 0);
}

TEST_F(TxTest, ExceptionRollsBackAndPropagates) {
    // The cast discards the status, because the call is expected to leave by the exception and
    // never to return one.
    EXPECT_THROW((void)tx_->WithTransaction({},
                                            [&](const Context& carrier) -> Status {
                                                EXPECT_TRUE(AddLabel(carrier, "thrown"));
                                                throw std::runtime_error("fault");
                                            }),
                 std::runtime_error);
    EXPECT_EQ(LabelsOfTest(), 0);
    EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);  // the connection came back
}

TEST_F(TxTest, SuccessCommitsAndOnlyTheCarrierSeesUncommittedRows) {
    auto st = tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
        if (auto s = AddLabel(carrier, "kept"); !s) return s;
        auto inside =
            DBFromContext(carrier, *pool_).Exec(carrier, "SELECT count(*) FROM labels WHERE color = $1", {Param(tag_)});
        // The transaction holds its own connection, so this call on the pool runs on another one
        // and must not see the uncommitted row: 0 here against 1 inside.
        auto outside = pool_->Exec({}, "SELECT count(*) FROM labels WHERE color = $1", {Param(tag_)});
        EXPECT_EQ(*inside->Get<std::int64_t>(0, 0), 1);
        EXPECT_EQ(*outside->Get<std::int64_t>(0, 0), 0);
        return {};
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(Labels("kept"), 1);
}

TEST_F(TxTest, DbFromContextChoosesTheCarriedTransaction) {
    const Context request;
    // The addresses are compared: without a transaction, DBFromContext returns the pool object
    // itself and not a wrapper around it.
    EXPECT_EQ(&DBFromContext(request, *pool_), pool_.get());
    Context kept;
    ASSERT_TRUE(tx_->WithTransaction(request, [&](const Context& carrier) -> Status {
        EXPECT_NE(&DBFromContext(carrier, *pool_), pool_.get());
        // Values attached later keep the transaction visible.
        EXPECT_EQ(&DBFromContext(carrier.With<OtherKey>(1), *pool_), &DBFromContext(carrier, *pool_));
        // The copy leaves the callback so that it can be tried after the commit.
        kept = carrier;
        return {};
    }));
    // Beginning a transaction must not alter the context it was begun from; the transaction is
    // visible through the carrier alone.
    EXPECT_EQ(&DBFromContext(request, *pool_), pool_.get());
    // A carrier that outlives its transaction refuses statements instead of using a pooled connection.
    auto late = DBFromContext(kept, *pool_).Exec(kept, "SELECT 1");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "transaction has already been committed or rolled back");
}

TEST_F(TxTest, NestedCallBeginsAnIndependentTransaction) {
    auto st = tx_->WithTransaction({}, [&](const Context& outer) -> Status {
        EXPECT_TRUE(AddLabel(outer, "outer"));
        // Although it is given the outer carrier, the inner call does not join that transaction.
        // It has already committed when the outer one fails, so its row stays.
        auto inner = tx_->WithTransaction(outer, [&](const Context& carrier) { return AddLabel(carrier, "inner"); });
        EXPECT_TRUE(inner);
        return Fail(Error::Internal("outer fails"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(Labels("outer"), 0);
    EXPECT_EQ(Labels("inner"), 1);
}

TEST_F(TxTest, IgnoredFailedStatementFailsTheCommit) {
    const std::string code = "dup-" + tag_;
    // Committed through the pool beforehand, so the same code inserted again inside the
    // transaction is a duplicate.
    ASSERT_TRUE(pool_->Exec({}, "INSERT INTO roles (name, code) VALUES ('r', $1)", {Param(code)}));
    auto st = tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
        EXPECT_TRUE(AddLabel(carrier, "before"));
        auto dup = DBFromContext(carrier, *pool_)
                       .Exec(carrier, "INSERT INTO roles (name, code) VALUES ('r', $1)", {Param(code)});
        EXPECT_FALSE(dup);
        return {};  // the failure is not inspected
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kDatabase);
    // PostgreSQL refuses further work in a transaction after a failed statement, and a COMMIT then
    // ends in a rollback. The caller must hear of it as 25P02 (transaction aborted) even though
    // the callback returned success, or it would believe that "before" was stored.
    EXPECT_EQ(st.error().sqlstate(), "25P02");
    EXPECT_EQ(LabelsOfTest(), 0);
}

TEST_F(TxTest, CancelledRequestNeitherBeginsNorCommits) {
    auto flag = std::make_shared<CancelFlag>();
    const Context request = Context::WithCancel(flag);
    bool called = false;
    auto st = tx_->WithTransaction(request, [&](const Context& carrier) -> Status {
        called = true;
        if (auto s = AddLabel(carrier, "gone"); !s) return s;
        // Cancelling after the insert has succeeded leaves the commit as the step that must notice
        // it.
        flag->Cancel();  // the client leaves before the commit
        return {};
    });
    ASSERT_FALSE(st);
    EXPECT_TRUE(called);
    EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
    // The rollback has to go through although the request is already cancelled, and the connection
    // must return to the pool.
    EXPECT_EQ(LabelsOfTest(), 0);
    EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);

    // The flag stays cancelled, so a second transaction on the same request must be refused before
    // its callback runs.
    called = false;
    st = tx_->WithTransaction(request, [&](const Context&) -> Status {
        called = true;
        return {};
    });
    ASSERT_FALSE(st);
    EXPECT_FALSE(called);
    EXPECT_EQ(st.error().kind(), ErrorKind::kCancelled);
}

// A transaction belongs to the request that began it. Another fiber of the same thread that gets hold of
// its context while the owner waits in a statement is refused at once (a lock would stall the thread, and
// with it the owner, for good); another thread is refused likewise. The owner goes on unharmed.
TEST_F(TxTest, AStatementFromOutsideItsOwnerIsRefusedNotQueued) {
    struct Case {
        const char* intruder;
        bool same_thread;
        const char* label;
    };
    const Case cases[] = {{"another fiber of its thread", true, "owner-fiber"},
                          {"another thread", false, "owner-thread"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.intruder);
        // Has to be held before the owner starts, and under the same key as the owner's statement,
        // or the owner would get the lock at once and never wait.
        itest::AdvisoryLock lock(*db_, 7101);
        itest::FiberThread thread;
        std::promise<Context> carried;
        auto carrier_ready = carried.get_future();
        auto owner = thread.Run([&] {
            return tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
                // Handed over before the blocking statement, so that the test thread has the
                // carrier while the owner is still waiting.
                carried.set_value(carrier);
                // Waits in the server, its fiber suspended, until the lock goes.
                auto r = DBFromContext(carrier, *pool_).Exec(carrier, "SELECT pg_advisory_xact_lock(7101)::text");
                if (!r) return Fail(r.error());
                return AddLabel(carrier, c.label);
            });
        });
        const Context carrier = carrier_ready.get();
        // Polls until the server reports an advisory lock request that is not granted, which shows
        // that the owner is truly waiting in its statement. The database filter is needed because
        // pg_locks covers the whole server.
        while (db_->Count("SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'advisory' AND database = "
                          "(SELECT oid FROM pg_database WHERE datname = current_database())") == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        auto intrude = [&] { return DBFromContext(carrier, *pool_).Exec(carrier, "SELECT 1"); };
        // Either way the result is awaited while the lock is still held. An intruder that queued
        // behind the owner would never finish, as the release comes only afterwards.
        auto refused = c.same_thread ? thread.Run(intrude).get() : std::async(std::launch::async, intrude).get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "transaction used outside the request that began it");
        lock.Release();
        // The owner's insert follows its wait, so a stored label shows that the refused statement
        // did not abort the transaction.
        auto done = owner.get();
        EXPECT_TRUE(done) << done.error().message();
        EXPECT_EQ(Labels(c.label), 1);
    }
}

// A batch runs in the transaction that carries it (at once, or sent with its commit), its statements in
// their order whatever way each goes to the server: each result reaches its reader, and the first failure
// is the batch's (the statements after it fail as aborted) and rolls everything back.
TEST_F(TxTest, ABatchRunsInOrderInItsTransactionAndItsFirstFailureUndoesIt) {
    const std::string insert = "INSERT INTO labels (name, color) VALUES ($1, $2) RETURNING name";
    const std::string count = "SELECT count(*)::text FROM labels WHERE color = $1";
    struct Case {
        const char* name;
        std::string middle;  // the statement between the first insert and the last two
        std::string error;   // empty: the batch succeeds
    };
    // The middle statement varies in how it is run or in where it fails. In the third case the tag
    // makes the divisor 0, so the statement prepares well and fails only when run; the fourth
    // cannot even be parsed.
    const Case cases[] = {
        {"prepared", count, ""},
        {"planned at each run", std::string(kPlanEachRun) + count, ""},
        {"failing at run", "SELECT 1 / ($1 = '')::int", "ERROR: division by zero (SQLSTATE 22012)"},
        {"failing to prepare", "SELECT FROM WHERE $1", "syntax error"},
    };
    for (const bool with_commit : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (with_commit ? ", sent with the commit" : ", run inside"));
            std::vector<std::string> read;
            auto st = tx_->WithTransaction({}, [&](const Context& carrier) -> Status {
                WriteBatch batch;
                // Receives the result of its own statement, failed or not. Returning the error
                // passes it on; otherwise the first column of the first row is kept, in the order
                // in which the readers are called.
                auto reader = [&](Result<Rows>& rows) -> Status {
                    if (!rows) return Fail(rows.error());
                    read.emplace_back(rows->Text(0, 0));
                    return {};
                };
                batch.Add({insert, {Param(std::string("one")), Param(tag_)}}, reader);
                batch.Add({c.middle, {Param(tag_)}}, reader);
                batch.Add({insert, {Param(std::string("two")), Param(tag_)}}, reader);
                // Has no reader, so its name never appears in read although its row is stored.
                batch.Add({insert, {Param(std::string("three")), Param(tag_)}});
                // The batch is handed over to go out with the commit, whereas Run below executes
                // it while the transaction stays open.
                if (with_commit) return tx_->CommitWith(carrier, std::move(batch));
                auto s = tx_->Run(carrier, batch);
                // Checked before s is looked at: Run must leave the batch empty after a failure
                // too.
                EXPECT_TRUE(batch.empty());
                if (s) {
                    // Not visible outside before the commit.
                    EXPECT_EQ(LabelsOfTest(), 0);
                }
                return s;
            });
            if (c.error.empty()) {
                ASSERT_TRUE(st) << st.error().message();
                // The first insert returns "one", the count then sees that single row and gives
                // "1", and the next insert returns "two". The unread third insert brings the
                // stored rows to 3.
                EXPECT_EQ(read, (std::vector<std::string>{"one", "1", "two"}));
                EXPECT_EQ(LabelsOfTest(), 3);
            } else {
                ASSERT_FALSE(st);
                EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
                // Only the first insert precedes the failing statement, so at most its name was
                // read; whether that result arrived before the failure is left open.
                EXPECT_LE(read.size(), 1u);
                EXPECT_EQ(LabelsOfTest(), 0);
            }
            // The rounds share one tag, so leftovers would spoil the next counts: with 3 old rows
            // the middle count would give 4 instead of 1.
            ASSERT_TRUE(pool_->Exec({}, "DELETE FROM labels WHERE color = $1", {Param(tag_)}));
        }
    }
    EXPECT_EQ(pool_->Stats().open, pool_->Stats().idle);  // the connection came back
}

}  // namespace
}  // namespace kelvora
