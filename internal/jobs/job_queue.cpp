/*
 * Runs stored jobs on worker threads. A worker claims a job under a lease, runs the handler, and
 * then records the outcome or releases the claim, sleeping when nothing was claimed. Settle
 * decides between done, failed and another attempt. The mutex guards the thread list and the wake
 * count, and Stop uses the running count to wait for attempts under way.
 */
#include "internal/jobs/job_queue.hpp"

#include <algorithm>
#include <exception>

#include "internal/util/uuid.hpp"

namespace kelvora {

// The owner name is built from the member options_, as the parameter has been moved from, so
// options_ must be declared before owner_. The fresh UUID keeps the claims of two queues with the
// same name apart.
JobQueue::JobQueue(const JobStore& store, Handler handler, Options options)
    : store_(store),
      handler_(std::move(handler)),
      options_(std::move(options)),
      owner_(options_.name + ":" + UuidText(NewUuid())) {}

JobQueue::~JobQueue() { Stop(std::chrono::milliseconds(0)); }

void JobQueue::Start() {
    std::lock_guard lock(mutex_);
    // Does nothing when already started or once Stop has been called.
    if (!threads_.empty() || stopping_.load()) return;
    for (int i = 0; i < std::max(1, options_.workers); ++i) {
        threads_.emplace_back([this, owner = owner_ + "/" + std::to_string(i)] { Loop(owner); });
    }
}

void JobQueue::Stop(std::chrono::milliseconds grace) {
    std::vector<std::thread> threads;
    {
        std::unique_lock lock(mutex_);
        stopping_.store(true);
        wake_.notify_all();
        // The attempts under way may finish and record what they did; past the grace they are told to stop.
        idle_.wait_for(lock, grace, [this] { return running_.load() == 0; });
        cancel_->Cancel();
        // Taking the threads out lets them be joined without the mutex, which workers need to
        // finish; joining under it would deadlock. A later Stop finds none left to join.
        threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
}

void JobQueue::Wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakes_;
    }
    wake_.notify_one();
}

Result<bool> JobQueue::RunOnce() { return RunOne(owner_ + "/direct"); }

JobResult JobQueue::Settle(const Options& options, const Job& job, const JobOutcome& outcome, const Time& now) {
    JobResult result{
        .State = JobState::kDone, .Code = outcome.Code, .Error = outcome.Error, .NextAttemptAt = {}, .Found = {}};
    switch (outcome.kind) {
        case JobOutcome::Kind::kDone:
            return result;
        case JobOutcome::Kind::kFailed:
        case JobOutcome::Kind::kAbandoned:
            result.State = JobState::kFailed;
            return result;
        case JobOutcome::Kind::kRetry:
            break;
    }
    // first_retry * 2^(attempt-1), capped; the shift is bounded so that it cannot overflow.
    auto delay = options.max_retry;
    // With first_retry 10 s and max_retry 60 s, attempt 1 waits 10 s, attempt 3 waits 40 s, and
    // attempt 4 is held at 60 s instead of 80 s. From 40 doublings on, max_retry is used directly.
    const int doublings = std::max(0, job.Attempt - 1);
    if (doublings < 40) {
        const auto grown = options.first_retry * (std::int64_t{1} << doublings);
        delay = std::min(grown, options.max_retry);
    }
    const Time next = now + std::chrono::duration_cast<std::chrono::microseconds>(delay);
    // The limit runs from the job's creation and is tested against the next attempt's time, so a
    // job fails now rather than wait for an attempt past it.
    if (next > job.CreatedAt + std::chrono::duration_cast<std::chrono::microseconds>(options.give_up)) {
        result.State = JobState::kFailed;
        return result;
    }
    result.State = JobState::kPending;
    result.NextAttemptAt = next;
    return result;
}

Result<bool> JobQueue::RunOne(const std::string& owner) {
    const Context background = Context::Background();
    const Time now = Now();
    auto claimed = store_.Claim(background, owner, now,
                                now + std::chrono::duration_cast<std::chrono::microseconds>(options_.lease));
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) return false;
    Job job = std::move(**claimed);
    job.ClaimedAt = now;

    running_.fetch_add(1);
    JobOutcome outcome;
    // An exception becomes a retry. Escaping a worker thread it would end the process.
    try {
        outcome = handler_(Context::WithCancel(cancel_), job);
    } catch (const std::exception& e) {
        outcome = JobOutcome::Retry(e.what());
    } catch (...) {
        outcome = JobOutcome::Retry("unknown failure");
    }
    Status recorded;
    if (outcome.kind == JobOutcome::Kind::kAbandoned) {
        // Recording uses the background context, not the handler's cancellable one, so Stop's
        // cancellation does not reach it.
        recorded = store_.Release(background, job, owner);
    } else {
        // A failure to record (the database away) leaves the claim to expire: the row is tried again.
        JobResult settled = Settle(options_, job, outcome, Now());
        // What was found (a file's text) is moved, not copied.
        if (settled.State == JobState::kDone) settled.Found = std::move(outcome.Found);
        auto finished = store_.Finish(background, job, owner, settled);
        if (!finished) recorded = Fail(finished.error());
    }
    {
        // Lowered under the mutex so that Stop cannot miss the notification between testing the
        // count and going to sleep.
        std::lock_guard lock(mutex_);
        running_.fetch_sub(1);
    }
    idle_.notify_all();
    if (!recorded) return Fail(recorded.error());
    return true;
}

void JobQueue::Loop(const std::string& owner) {
    while (!stopping_.load()) {
        auto ran = RunOne(owner);
        // A job that ran is followed at once by another claim, so a backlog drains without pauses.
        // An empty store or a failed call waits for the poll interval or a wake.
        if (ran && *ran) continue;
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, options_.poll, [this] { return stopping_.load() || wakes_ > 0; });
        // Wakes are counted, so one that arrives while this worker is busy is still seen here;
        // each is used up by one worker.
        if (wakes_ > 0) --wakes_;
    }
}

}  // namespace kelvora
