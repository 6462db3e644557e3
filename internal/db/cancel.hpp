#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <memory>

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

private:
    std::atomic<State> state_{State::kPending};
};

}  // namespace kelvora::db_detail
