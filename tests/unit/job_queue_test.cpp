// The job queue's retry schedule.
#include "internal/jobs/job_queue.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

using namespace std::chrono_literals;

// Settle is called directly with the job, the outcome and a chosen current time, so each row sets
// the job's age exactly and nothing has to sleep.
TEST(JobQueueSettle, RetriesDoubleUpToTheCapUntilTheyGiveUp) {
    const JobQueue::Options options;  // 10 s doubling to 1 h, for 24 h
    const Time queued = Now();
    struct Case {
        JobOutcome outcome;
        int attempt;
        std::chrono::seconds since_queued;
        JobState state;
        std::chrono::seconds wait;  // until the next attempt, when pending
    };
    // The wait is 10 s times 2^(attempt - 1): attempt 9 gives 10 * 256 = 2560 s, while attempt 10
    // would give 5120 s and is held at 3600 s. Attempt 500 shows that the doubling must not
    // overflow. The last two rows sit on either side of the 24 h limit: at 23 h a further 3600 s
    // lands exactly on it and is allowed, one second later the job fails.
    const std::vector<Case> cases = {
        {JobOutcome::Done(200), 1, 0s, JobState::kDone, 0s},
        {JobOutcome::Failed("no"), 1, 0s, JobState::kFailed, 0s},
        {JobOutcome::Retry("500"), 1, 0s, JobState::kPending, 10s},
        {JobOutcome::Retry("500"), 2, 10s, JobState::kPending, 20s},
        {JobOutcome::Retry("500"), 3, 30s, JobState::kPending, 40s},
        {JobOutcome::Retry("500"), 9, 3000s, JobState::kPending, 2560s},
        {JobOutcome::Retry("500"), 10, 6000s, JobState::kPending, 3600s},
        {JobOutcome::Retry("500"), 500, 6000s, JobState::kPending, 3600s},
        {JobOutcome::Retry("500"), 30, 23 * 3600s, JobState::kPending, 3600s},
        {JobOutcome::Retry("500"), 31, 23 * 3600s + 1s, JobState::kFailed, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempt);
        Job job{.Key = "k", .Attempt = c.attempt, .CreatedAt = queued, .ClaimedAt = queued};
        const Time now = queued + c.since_queued;
        const JobResult r = JobQueue::Settle(options, job, c.outcome, now);
        EXPECT_EQ(r.State, c.state);
        EXPECT_EQ(r.Error, c.outcome.Error);
        EXPECT_EQ(r.Code, c.outcome.Code);
        if (c.state == JobState::kPending) {
            // Stops here on an empty value, since the next line dereferences it.
            ASSERT_TRUE(r.NextAttemptAt);
            EXPECT_EQ(*r.NextAttemptAt - now, std::chrono::microseconds(c.wait));
        } else {
            EXPECT_FALSE(r.NextAttemptAt);
        }
    }
}

}  // namespace
}  // namespace kelvora
