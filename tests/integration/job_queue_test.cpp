// The job queue on a real table (webhook deliveries): claims exclusive across queues of several
// instances, retries recorded per attempt, a claim of a dead worker expiring, and the drain.
#include "internal/jobs/job_queue.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/pg.hpp"
#include "internal/db/pool.hpp"
#include "internal/repository/webhook_delivery_repository.hpp"

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// What the handlers saw, with a wait for a condition on it.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, int> runs;  // key -> attempts run
    std::set<std::string> in_flight;
    int overlaps = 0;
    int finished = 0;

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock lock(mutex);
        // The limit only keeps a broken run from hanging: nothing is asserted about how long it took.
        return changed.wait_for(lock, 120s, [&] { return pred(); });
    }
};

class JobQueueTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        if (IsSkipped()) return;
        PostgresOptions options = itest::PoolOptions(*db_);
        options.max_open = 16;
        pool_ = std::make_unique<Postgres>(std::move(options));
        store_ = std::make_unique<WebhookDeliveryRepositoryImpl>(DbExecutor(*pool_));
        db_->Exec("DELETE FROM webhooks");
        webhook_ = *db_->Scalar(
            "INSERT INTO webhooks (url, secret, created_at, updated_at) VALUES ('http://receiver.test/', 'v1:00', "
            "now(), now()) RETURNING id");
    }

    // Queues n deliveries due now; gives their keys.
    std::vector<std::string> Queue(int n) {
        std::vector<std::string> keys;
        for (const auto& row :
             db_->Exec("WITH e AS (INSERT INTO events (type, occurred_at, data) SELECT 'test.job', now(), '{}' FROM "
                       "generate_series(1, $2::int) RETURNING id) INSERT INTO webhook_deliveries (webhook_id, "
                       "event_id, next_attempt_at, created_at) SELECT $1, id, now(), now() FROM e "
                       "RETURNING webhook_id || '/' || event_id",
                       {webhook_, std::to_string(n)})) {
            keys.push_back(*row[0]);
        }
        return keys;
    }
    long long Count(std::string_view where) {
        return db_->Count("SELECT count(*) FROM webhook_deliveries WHERE webhook_id = $1 AND " + std::string(where),
                          {webhook_});
    }
    static JobQueue::Options Fast(int workers) {
        JobQueue::Options o;
        o.name = "test";
        o.workers = workers;
        o.poll = 20ms;
        o.first_retry = 0ms;
        return o;
    }

    std::unique_ptr<Postgres> pool_;
    std::unique_ptr<WebhookDeliveryRepositoryImpl> store_;
    std::string webhook_;
};

// Two instances with four workers each: every delivery runs once, and never twice at the same time.
TEST_F(JobQueueTest, WorkersOfTwoInstancesNeverRunOneJobAtOnce) {
    const std::vector<std::string> keys = Queue(300);
    PostgresOptions second_options = itest::PoolOptions(*db_);
    second_options.max_open = 8;
    Postgres second_pool(std::move(second_options));
    WebhookDeliveryRepositoryImpl second_store{DbExecutor(second_pool)};
    Seen seen;
    auto handler = [&seen](const Context&, const Job& job) {
        {
            std::lock_guard lock(seen.mutex);
            if (!seen.in_flight.insert(job.Key).second) ++seen.overlaps;
            ++seen.runs[job.Key];
        }
        std::this_thread::yield();
        std::lock_guard lock(seen.mutex);
        seen.in_flight.erase(job.Key);
        ++seen.finished;
        seen.changed.notify_all();
        return JobOutcome::Done(200);
    };
    JobQueue a(*store_, handler, Fast(4));
    JobQueue b(second_store, handler, Fast(4));
    a.Start();
    b.Start();
    ASSERT_TRUE(seen.WaitFor([&] { return seen.finished >= 300; }));
    a.Stop();
    b.Stop();
    EXPECT_EQ(seen.overlaps, 0);
    EXPECT_EQ(seen.finished, 300);
    EXPECT_EQ(seen.runs.size(), keys.size());
    for (const auto& [key, n] : seen.runs) EXPECT_EQ(n, 1) << key;
    EXPECT_EQ(Count("status = 'delivered' AND attempts = 1 AND claimed_by IS NULL"), 300);
}

// Failures are recorded per attempt and retried until one succeeds; a failure for good ends the row.
TEST_F(JobQueueTest, EachAttemptIsRecordedUntilTheOutcomeSettles) {
    const std::vector<std::string> keys = Queue(2);
    const std::string retried = keys[0], failed = keys[1];
    JobQueue queue(
        *store_,
        [&](const Context&, const Job& job) {
            if (job.Key == failed) return JobOutcome::Failed("refused for good", 410);
            if (job.Attempt < 4) return JobOutcome::Retry("answered 500", 500);
            return JobOutcome::Done(204);
        },
        Fast(1));
    int runs = 0;
    while (true) {
        auto ran = queue.RunOnce();
        ASSERT_TRUE(ran) << ran.error().message();
        if (!*ran) break;
        ++runs;
    }
    EXPECT_EQ(runs, 5);
    auto rows = db_->Exec(
        "SELECT d.webhook_id || '/' || d.event_id, d.status, d.attempts, a.attempt, a.status_code, a.error, "
        "a.next_attempt_at IS NOT NULL FROM webhook_deliveries d JOIN webhook_delivery_attempts a USING (webhook_id, "
        "event_id) WHERE d.webhook_id = $1 ORDER BY d.event_id, a.attempt",
        {webhook_});
    std::vector<std::string> got;
    for (const auto& r : rows) {
        got.push_back((*r[0] == retried ? "retried " : "failed ") + *r[1] + " " + *r[2] + " #" + *r[3] + " " +
                      r[4].value_or("-") + " " + r[5].value_or("-") + " " + *r[6]);
    }
    EXPECT_EQ(got, (std::vector<std::string>{
                       "retried delivered 4 #1 500 answered 500 t",
                       "retried delivered 4 #2 500 answered 500 t",
                       "retried delivered 4 #3 500 answered 500 t",
                       "retried delivered 4 #4 204 - f",
                       "failed failed 1 #1 410 refused for good f",
                   }));
}

// A worker that died keeps its claim only until it expires; then another takes the row, and the dead
// worker's late outcome is not recorded over the new holder's.
TEST_F(JobQueueTest, AnExpiredClaimPassesToAnotherWorker) {
    Queue(1);
    const Time now = Now();
    auto first = store_->Claim({}, "dead", now, now + 1min);
    ASSERT_TRUE(first && *first);
    auto none = store_->Claim({}, "other", now, now + 1min);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Later than the claim lasts:
    auto second = store_->Claim({}, "other", now + 2min, now + 3min);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->Key, (*first)->Key);
    EXPECT_EQ((*second)->Attempt, 2);
    JobResult done{.State = JobState::kDone, .Code = 200, .Error = {}, .NextAttemptAt = {}, .Found = {}};
    auto late = store_->Finish({}, **first, "dead", done);
    ASSERT_TRUE(late);
    EXPECT_FALSE(*late);
    auto current = store_->Finish({}, **second, "other", done);
    ASSERT_TRUE(current);
    EXPECT_TRUE(*current);
    EXPECT_EQ(Count("status = 'delivered' AND claimed_by IS NULL"), 1);
}

// The drain lets a running attempt finish within its grace, and past it gives the claim back.
TEST_F(JobQueueTest, TheDrainFinishesOrReleasesTheRunningAttempt) {
    for (const bool finish : {true, false}) {
        SCOPED_TRACE(finish ? "finishes" : "releases");
        db_->Exec("DELETE FROM webhook_deliveries");
        Queue(1);
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false, let_go = false;
        JobQueue queue(
            *store_,
            [&](const Context& ctx, const Job&) {
                std::unique_lock lock(mutex);
                started = true;
                cv.notify_all();
                // Wakes for the test's word, or looks at the cancellation now and then (it has no signal).
                while (!let_go && !ctx.Cancelled()) cv.wait_for(lock, 10ms);
                return ctx.Cancelled() ? JobOutcome::Abandoned() : JobOutcome::Done(200);
            },
            Fast(1));
        queue.Start();
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return started; }));
        }
        EXPECT_EQ(Count("claimed_by IS NOT NULL AND attempts = 1"), 1);
        if (finish) {
            std::thread stopper([&] { queue.Stop(10min); });
            // The drain has begun and waits for the attempt; the attempt then ends on its own.
            while (!queue.Stopping()) std::this_thread::yield();
            {
                std::lock_guard lock(mutex);
                let_go = true;
            }
            cv.notify_all();
            stopper.join();
            EXPECT_EQ(Count("status = 'delivered' AND claimed_by IS NULL AND attempts = 1"), 1);
        } else {
            queue.Stop(0ms);
            EXPECT_EQ(Count("status = 'pending' AND claimed_by IS NULL AND claimed_until IS NULL AND attempts = 0"), 1);
            EXPECT_EQ(db_->Count("SELECT count(*) FROM webhook_delivery_attempts WHERE webhook_id = $1", {webhook_}),
                      0);
        }
    }
}

}  // namespace
}  // namespace kelvora
