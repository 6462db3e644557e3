#pragma once

// A queue of rows in a table that worker threads of every instance share: a worker claims one due row
// (FOR UPDATE SKIP LOCKED, committed at once, with an owner and a time the claim lasts), runs the handler
// without any row locked, then records the outcome and, on a failure, schedules the next attempt with a
// doubling delay. A claim of an instance that died expires, so its row becomes due again.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

// One claimed row.
struct Job {
    std::string Key;   // the row's key as text, in the form its store chooses
    int Attempt = 0;   // this attempt's number, from 1
    Time CreatedAt{};  // when the row was queued: retries end when give_up has passed since then
    Time ClaimedAt{};  // when this attempt began
};

// What a handler reports for one attempt.
struct JobOutcome {
    enum class Kind {
        kDone,       // finished
        kRetry,      // failed for now: tried again later
        kFailed,     // failed for good: not tried again
        kAbandoned,  // stopped by the drain before it finished: the claim is given back, no attempt counts
    };
    Kind kind = Kind::kDone;
    std::optional<int> Code;  // a number kept with the attempt (an HTTP status)
    std::string Error;        // why it did not succeed
    // What the attempt found, in the store's own type: the store writes it with the outcome, in the same
    // statement, so that a finished job takes one commit.
    std::any Found;

    static JobOutcome Done(std::optional<int> code = {}) { return {Kind::kDone, code, {}, {}}; }
    static JobOutcome DoneWith(std::any found) { return {Kind::kDone, {}, {}, std::move(found)}; }
    static JobOutcome Retry(std::string error, std::optional<int> code = {}) {
        return {Kind::kRetry, code, std::move(error), {}};
    }
    static JobOutcome Failed(std::string error, std::optional<int> code = {}) {
        return {Kind::kFailed, code, std::move(error), {}};
    }
    static JobOutcome Abandoned() { return {Kind::kAbandoned, {}, {}, {}}; }
};

// Where an attempt leaves its row.
enum class JobState { kDone, kPending, kFailed };

struct JobResult {
    JobState State = JobState::kDone;
    std::optional<int> Code;
    std::string Error;
    std::optional<Time> NextAttemptAt;  // set when kPending
    std::any Found;                     // the outcome's, when kDone (left out by Settle)
};

// A queue's table, implemented by its repository with statements of its own.
class JobStore {
public:
    virtual ~JobStore() = default;
    // Claims one due row: pending, next attempt at or before now, unclaimed or its claim expired
    // (FOR UPDATE SKIP LOCKED, committed before it returns). Counts the attempt and sets the owner and
    // claimed_until. Empty when nothing is due.
    virtual Result<std::optional<Job>> Claim(const Context& ctx, std::string_view owner, const Time& now,
                                             const Time& claimed_until) const = 0;
    // Records the attempt and clears the claim, if owner still holds it; false when it no longer does.
    virtual Result<bool> Finish(const Context& ctx, const Job& job, std::string_view owner,
                                const JobResult& result) const = 0;
    // Gives the claim back without counting the attempt.
    virtual Status Release(const Context& ctx, const Job& job, std::string_view owner) const = 0;
};

class JobQueue {
public:
    struct Options {
        std::string name = "jobs";                                 // begins each worker's owner text
        int workers = 2;                                           // threads per instance
        std::chrono::milliseconds poll{std::chrono::seconds(1)};   // idle wait between looks
        std::chrono::milliseconds lease{std::chrono::minutes(2)};  // a claim's life: above any attempt's
        std::chrono::milliseconds first_retry{std::chrono::seconds(10)};
        std::chrono::milliseconds max_retry{std::chrono::hours(1)};  // the doubling stops here
        std::chrono::milliseconds give_up{std::chrono::hours(24)};   // after this since queued: failed
    };
    // Runs on a worker thread; ctx is cancelled when the drain's grace has passed (return kAbandoned).
    using Handler = std::function<JobOutcome(const Context& ctx, const Job& job)>;

    JobQueue(const JobStore& store, Handler handler, Options options);
    ~JobQueue();
    JobQueue(const JobQueue&) = delete;
    JobQueue& operator=(const JobQueue&) = delete;

    void Start();
    // Stops claiming; attempts that are running get grace to finish, then see their context cancelled.
    // Returns when every worker has ended. Safe to call more than once.
    void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // Wakes an idle worker at once (a row was queued).
    void Wake();
    // Claims and runs one due row on the calling thread; false when none was due.
    Result<bool> RunOnce();

    // True once Stop began.
    bool Stopping() const { return stopping_.load(); }
    // Attempts running now.
    int Running() const { return running_.load(); }
    const Options& Settings() const { return options_; }

    // Where an outcome leaves the row: kRetry waits first_retry doubling per attempt up to max_retry, and
    // becomes kFailed once the next attempt would fall past give_up after the row was queued.
    static JobResult Settle(const Options& options, const Job& job, const JobOutcome& outcome, const Time& now);

private:
    Result<bool> RunOne(const std::string& owner);
    void Loop(const std::string& owner);

    const JobStore& store_;
    Handler handler_;
    Options options_;
    std::string owner_;
    std::shared_ptr<CancelFlag> cancel_ = std::make_shared<CancelFlag>();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    int wakes_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> running_{0};
    std::vector<std::thread> threads_;
};

}  // namespace kelvora
