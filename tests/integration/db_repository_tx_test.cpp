/*
 * Drives repositories through a table of cases, each pairing a callback that writes tagged rows
 * and reads them back with a query that counts those rows. The loop runs each callback inside
 * WithTransaction and then fails it on purpose. The read-back shows that the repositories saw
 * their own uncommitted writes, and a count of zero afterwards shows that the writes went with the
 * rollback. The fixture supplies the pool, the transaction manager and the tag, while the final
 * count goes through db_ and not through the pool under test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "integration/support/pg.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/repository/disposition_action_repository.hpp"
#include "internal/repository/institution_repository.hpp"
#include "internal/repository/label_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"
#include "internal/repository/priority_repository.hpp"
#include "internal/repository/rbac_repository.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/repository/title_repository.hpp"
#include "internal/repository/user_profile_repository.hpp"
#include "internal/repository/user_repository.hpp"
#include "internal/repository/vote_event_repository.hpp"
#include "internal/util/compiler.hpp"

// Repositories called inside WithTransaction run in that transaction. The pool holds one connection, which
// the transaction takes: a repository that went to the pool instead would fail on the acquire time-out, and
// one that ran on another connection could not see the rows written before it in the same transaction.
namespace kelvora {
namespace {

// Turns a failed comparison into an error Status instead of a gtest assertion, so a callback can
// return it and the transaction ends with that message rather than with "undo".
Status Check(bool ok, const std::string& what) {
    if (ok) return {};
    return Fail(Error::Internal(what));
}

class RepositoryTxTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        // A skip raised in the base SetUp only returns from that function, so it has to be checked
        // here before db_ is dereferenced.
        if (IsSkipped()) return;
        PostgresOptions options = itest::PoolOptions(*db_);
        // The cases run one after another on this single connection, so each rollback also has to
        // give it back: otherwise the next case could not begin its transaction.
        options.max_open = 1;
        // Bounds how long a regression waits before it fails; a passing run never waits.
        options.acquire_timeout = std::chrono::milliseconds(2000);
        pool_ = std::make_unique<Postgres>(std::move(options));
        tx_ = std::make_unique<TxManager>(*pool_);
        // Two UUIDs give eight characters each, so the tag has 8 + 8 = 16 characters. It marks the
        // rows of this test, and the count queries find them by it.
        tag_ = UuidText(NewUuid()).substr(0, 8) + UuidText(NewUuid()).substr(0, 8);
    }

    // pool_ is declared before tx_, so it is destroyed after it; the manager is built on *pool_
    // and must not outlive it.
    std::unique_ptr<Postgres> pool_;
    std::unique_ptr<TxManager> tx_;
    std::string tag_;
};

TEST_F(RepositoryTxTest, ReadsAndWritesJoinTheCarriedTransaction) {
    // The repositories are built on the pool, before a transaction exists. It is therefore the
    // context passed to each call that has to lead them to the running transaction.
    const DbExecutor db(*pool_);
    const LabelRepositoryImpl labels(db);
    const PriorityRepositoryImpl priorities(db);
    const InstitutionRepositoryImpl institutions(db);
    const DispositionActionRepositoryImpl actions(db);
    const RBACRepositoryImpl rbac(db, *tx_);
    const VoteEventRepositoryImpl votes(db);
    const UserRepositoryImpl users(db);
    const UserProfileRepositoryImpl profiles(db);
    const TitleRepositoryImpl titles(db);
    const LetterPageRepositoryImpl pages(db);

    // The cases below are brace-initialised by position, so the order of these fields matters.
    struct Case {
        std::string name;
        // Writes a row of the test inside the transaction and reads it back, all through repositories.
        std::function<Status(const Context&)> write_and_read;
        // Counts the rows of the test in the table once the transaction is over.
        std::string count_sql;
    };
    // The callbacks capture the repositories by reference and reach tag_ through the fixture; both
    // outlive this vector, which is used only within the test body.
    const std::vector<Case> cases = {
        {"labels",
         [&](const Context& ctx) -> Status {
             Label l;
             l.Name = tag_;
             // Nothing here sets l.ID: the Get below relies on Create leaving the ID of the stored
             // row in the record. The other cases that read back by ID rely on the same.
             if (auto s = labels.Create(ctx, l); !s) return s;
             auto got = labels.Get(ctx, l.ID);
             if (!got) return Fail(got.error());
             return Check(got->Name == tag_, "label read back wrongly");
         },
         "SELECT count(*) FROM labels WHERE name = $1"},
        {"priorities and the letter page reads",
         [&](const Context& ctx) -> Status {
             Priority p;
             p.Name = tag_;
             p.Level = 7;
             if (auto s = priorities.Create(ctx, p); !s) return s;
             auto got = priorities.Get(ctx, p.ID);
             if (!got) return Fail(got.error());
             if (auto s = Check(got->Level == 7, "priority read back wrongly"); !s) return s;
             // One ID goes in through the second list and the other two are empty, so exactly one
             // priority must come back. That result carries its own error, which is checked before
             // its size.
             LetterPageReads reads = pages.PageReads(ctx, {}, {p.ID}, {});
             if (!reads.priorities) return Fail(reads.priorities.error());
             return Check(reads.priorities->size() == 1, "the page reads miss the priority");
         },
         "SELECT count(*) FROM priorities WHERE name = $1"},
        {"institutions",
         [&](const Context& ctx) -> Status {
             Institution i;
             i.Name = tag_;
             i.Type = "agency";
             if (auto s = institutions.Create(ctx, i); !s) return s;
             auto got = institutions.Get(ctx, i.ID);
             if (!got) return Fail(got.error());
             return Check(got->Name == tag_, "institution read back wrongly");
         },
         "SELECT count(*) FROM institutions WHERE name = $1"},
        {"disposition actions",
         [&](const Context& ctx) -> Status {
             DispositionAction a;
             a.Code = tag_;
             a.Label = tag_;
             if (auto s = actions.Create(ctx, a); !s) return s;
             auto got = actions.Get(ctx, a.ID);
             if (!got) return Fail(got.error());
             return Check(got->Code == tag_, "disposition action read back wrongly");
         },
         "SELECT count(*) FROM disposition_actions WHERE code = $1"},
        {"roles",
         [&](const Context& ctx) -> Status {
             Role r;
             r.Name = tag_;
             r.Code = tag_;
             if (auto s = rbac.CreateRole(ctx, r); !s) return s;
             auto all = rbac.ListRoles(ctx);
             if (!all) return Fail(all.error());
             // The list may hold roles from elsewhere, so the case searches for its own code
             // instead of expecting a size.
             return Check(std::ranges::any_of(*all, [&](const Role& x) { return x.Code == tag_; }),
                          "the role list misses the role");
         },
         "SELECT count(*) FROM roles WHERE code = $1"},
        {"vote events",
         [&](const Context& ctx) -> Status {
             VoteEvent e;
             e.Title = tag_;
             e.StartDate = Now();
             // Keeps the end of the vote after its start.
             e.EndDate = e.StartDate + std::chrono::hours(1);
             if (auto s = votes.Create(ctx, e); !s) return s;
             auto got = votes.GetByID(ctx, e.ID);
             if (!got) return Fail(got.error());
             return Check(got->Title == tag_, "vote event read back wrongly");
         },
         "SELECT count(*) FROM vote_events WHERE title = $1"},
        {"users and profiles",
         [&](const Context& ctx) -> Status {
             User u;
             KELVORA_GCC12_NO_RESTRICT_BEGIN
             u.Name = tag_;
             u.Email = tag_ + "@example.test";
             u.PasswordHash = "x";
             KELVORA_GCC12_NO_RESTRICT_END
             if (auto s = record::Insert(db, ctx, tables::Users(), u); !s) return s;
             // The user has to be inserted first, because the profile takes its UserID from u.ID.
             // The users repository is only read from here; the insert went through record::Insert
             // with the same db.
             UserProfile p;
             p.UserID = u.ID;
             p.FullName = tag_;
             if (auto s = profiles.Create(ctx, p); !s) return s;
             auto got = users.GetByID(ctx, u.ID);
             if (!got) return Fail(got.error());
             if (auto s = Check(got->Name == tag_, "user read back wrongly"); !s) return s;
             auto profile = profiles.GetByUserID(ctx, u.ID);
             if (!profile) return Fail(profile.error());
             return Check(profile->FullName == tag_, "profile read back wrongly");
         },
         "SELECT count(*) FROM users WHERE name = $1"},
        {"titles",
         [&](const Context& ctx) -> Status {
             // This insert is a plain statement on the executor, so the case also covers raw SQL
             // joining the transaction that the repository then reads in.
             if (auto r = db.Exec(ctx, "INSERT INTO titles (name) VALUES ($1)", {Param(tag_)}); !r) {
                 return Fail(r.error());
             }
             auto all = titles.ListAll(ctx);
             if (!all) return Fail(all.error());
             return Check(std::ranges::any_of(*all, [&](const Title& t) { return t.Name == tag_; }),
                          "the title list misses the title");
         },
         "SELECT count(*) FROM titles WHERE name = $1"},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto st = tx_->WithTransaction(Context::Background(), [&](const Context& carrier) -> Status {
            // A genuine failure returns before the deliberate one, so its own message reaches the
            // check below.
            if (auto s = c.write_and_read(carrier); !s) return s;
            return Fail(Error::Internal("undo"));  // rolls back: the rows must then be gone
        });
        // The status is an error in either outcome; comparing the message is what tells the
        // planned rollback from a failed repository call or a failure to begin.
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "undo");
        EXPECT_EQ(db_->Count(c.count_sql, {tag_}), 0) << "a write ran outside the transaction";
    }
}

}  // namespace
}  // namespace kelvora
