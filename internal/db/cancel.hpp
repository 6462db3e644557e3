#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "internal/util/fiber.hpp"

// Asking the server to cancel a statement. libpq's PQcancel opens a connection of its own and waits for
// the server without a time limit (a partition that drops packets holds it for minutes), so it never
// runs on the thread that waits for the statement: each request goes out from a short-lived thread of its
// own and the waiting side only looks at how far it got.
namespace kelvora::db_detail {

// Bounds the cancel requests of one pool that are on their way at once; shared with their threads, which
// may outlive the pool.
struct CancelBudget {
    explicit CancelBudget(int most) : limit(most) {}
    const int limit;
    std::atomic<int> in_flight{0};
};

class CancelRequest {
public:
    enum class State { kPending, kDelivered, kFailed };

    // Starts asking the server to cancel what `pg` runs; never blocks. A request beyond the budget, or one
    // that cannot be started, fails at once.
    static std::shared_ptr<CancelRequest> Send(PGconn* pg, const std::shared_ptr<CancelBudget>& budget);

    State state() const { return state_.load(std::memory_order_acquire); }

    // Waits (a fiber gives its thread back) until the request is no longer on its way, at most until
    // `until`; false when it still is. Once PQcancel has returned, the server has taken the request, and
    // one that reaches a session waiting for its next command is ignored there.
    bool AwaitEnd(std::chrono::steady_clock::time_point until);

private:
    std::atomic<State> state_{State::kPending};
    fiber::Signal ended_;
};

// Runs in each cancel thread just before it asks the server and once it has; lets a test hold a cancel
// back and see it through. Null: none.
enum class CancelStep { kAsking, kAsked };
using CancelHook = void (*)(CancelStep);
void SetCancelHook(CancelHook hook);

}  // namespace kelvora::db_detail
