// The events outbox at the repository: ids grow in commit order, so a reader that polls with a cursor
// while transactions overlap sees every committed event once and none that rolled back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/pg.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/repository/event_repository.hpp"

namespace kelvora {
namespace {

class EventOutboxTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        if (IsSkipped()) return;
        PostgresOptions options = itest::PoolOptions(*db_);
        options.max_open = 16;
        pool_ = std::make_unique<Postgres>(std::move(options));
        tx_ = std::make_unique<TxManager>(*pool_);
        events_ = std::make_unique<EventRepositoryImpl>(DbExecutor(*pool_));
        user_ = NewUuid();
    }

    NewEvent For(std::string tag) const {
        NewEvent e;
        e.Type = "test.event";
        e.Data = json::object{{"tag", std::move(tag)}};
        e.Audience.Users = {user_};
        return e;
    }
    Status Append(const Context& ctx, std::string tag) const {
        auto id = events_->Append(ctx, For(std::move(tag)), Now());
        if (!id) return Fail(id.error());
        return {};
    }
    // The tags after the cursor, oldest first; moves the cursor past them.
    std::vector<std::string> Poll(std::int64_t& cursor) const {
        std::vector<std::string> tags;
        for (;;) {
            auto page = events_->ListForUser({}, user_, cursor, 50);
            EXPECT_TRUE(page) << page.error().message();
            if (!page || page->empty()) return tags;
            for (const Event& e : *page) {
                EXPECT_GT(e.ID, cursor);
                cursor = e.ID;
                tags.emplace_back(e.Data->at("tag").as_string());
            }
        }
    }
    std::int64_t WaitingAdvisoryLocks() {
        return db_->Count(
            "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'advisory' AND database = "
            "(SELECT oid FROM pg_database WHERE datname = current_database())");
    }

    std::unique_ptr<Postgres> pool_;
    std::unique_ptr<TxManager> tx_;
    std::unique_ptr<EventRepositoryImpl> events_;
    Uuid user_{};
};

// The first writer draws its id and holds it uncommitted; the second waits to draw its own until the
// first commits, so no reader can pass a smaller id that commits later.
TEST_F(EventOutboxTest, ALaterWriterWaitsForTheEarlierOnesCommit) {
    std::promise<void> appended, commit;
    auto first = std::async(std::launch::async, [&] {
        return tx_->WithTransaction({}, [&](const Context& tx) -> Status {
            if (auto s = Append(tx, "first"); !s) return s;
            appended.set_value();
            commit.get_future().wait();
            return {};
        });
    });
    appended.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
        return tx_->WithTransaction({}, [&](const Context& tx) -> Status { return Append(tx, "second"); });
    });
    // Until the second waits for the lock (or, were it not to wait, has committed).
    while (WaitingAdvisoryLocks() == 0 && second.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    std::int64_t cursor = 0;
    EXPECT_TRUE(Poll(cursor).empty());
    commit.set_value();
    ASSERT_TRUE(first.get());
    ASSERT_TRUE(second.get());
    EXPECT_EQ(Poll(cursor), (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(Poll(cursor).empty());
}

// Writers that begin, work and commit in every interleaving, some rolling back after their event, while
// a reader polls throughout: each committed event is seen exactly once, in id order, and no other.
TEST_F(EventOutboxTest, OverlappingTransactionsAreEachSeenOnceByAPollingReader) {
    constexpr int kWriters = 8;
    constexpr int kPerWriter = 40;
    std::atomic<int> writers_left{kWriters};
    std::vector<std::future<std::vector<std::string>>> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(std::async(std::launch::async, [&, w] {
            std::vector<std::string> committed;
            for (int i = 0; i < kPerWriter; ++i) {
                const std::string tag = std::to_string(w) + "/" + std::to_string(i);
                const bool roll_back = i % 4 == 3;
                Status done = tx_->WithTransaction({}, [&](const Context& tx) -> Status {
                    // Work before the event, as a workflow's own statements, so that transactions overlap.
                    if (auto r = DBFromContext(tx, *pool_).Exec(tx, "SELECT pg_current_xact_id()::text"); !r) {
                        return Fail(r.error());
                    }
                    if (auto s = Append(tx, tag); !s) return s;
                    if (roll_back) return Fail(Error::Internal("rolled back on purpose"));
                    return {};
                });
                if (done) committed.push_back(tag);
                EXPECT_EQ(static_cast<bool>(done), !roll_back) << (done ? "" : done.error().message());
            }
            writers_left.fetch_sub(1);
            return committed;
        }));
    }
    std::int64_t cursor = 0;
    std::vector<std::string> seen;
    while (writers_left.load() > 0) {
        auto tags = Poll(cursor);
        seen.insert(seen.end(), tags.begin(), tags.end());
    }
    auto last = Poll(cursor);
    seen.insert(seen.end(), last.begin(), last.end());

    std::multiset<std::string> want;
    for (auto& w : writers) {
        for (auto& tag : w.get()) want.insert(tag);
    }
    EXPECT_EQ(want.size(), static_cast<std::size_t>(kWriters * kPerWriter * 3 / 4));
    EXPECT_EQ(std::multiset<std::string>(seen.begin(), seen.end()), want);
    EXPECT_EQ(seen.size(), want.size());  // no event twice
}

TEST_F(EventOutboxTest, RetentionDeletesOldEventsInBatchesWithTheirAudience) {
    const Time old = Now() - std::chrono::hours(24 * 40);
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(events_->Append({}, For("old"), old));
    ASSERT_TRUE(events_->Append({}, For("new"), Now()));
    const Time cutoff = Now() - std::chrono::hours(24 * 30);
    auto first = events_->DeleteBefore({}, cutoff, 3);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 3);
    auto second = events_->DeleteBefore({}, cutoff, 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, 2);
    std::int64_t cursor = 0;
    EXPECT_EQ(Poll(cursor), std::vector<std::string>{"new"});
    EXPECT_EQ(db_->Count("SELECT count(*) FROM event_audience WHERE user_id = $1", {UuidText(user_)}), 1);
}

}  // namespace
}  // namespace kelvora
