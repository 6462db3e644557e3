/*
 * Sends a cancel request from a detached thread and lets the waiting side follow it through a
 * shared state. Send takes a slot of the budget, and each path that took one gives it back once.
 * The state moves from pending to delivered or failed and then stays.
 */
#include "internal/db/cancel.hpp"

#include <system_error>
#include <thread>

#include "internal/util/blocking.hpp"

namespace kelvora::db_detail {

namespace {
std::atomic<CancelHook> g_cancel_hook{nullptr};
}  // namespace

void SetCancelHook(CancelHook hook) { g_cancel_hook.store(hook, std::memory_order_release); }

bool CancelRequest::AwaitEnd(std::chrono::steady_clock::time_point until) {
    while (state() == State::kPending) {
        // Rounded up: with 0.3 ms left, truncation would give 0 and report the time as over too
        // early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        (void)ended_.WaitFor(left);
    }
    return true;
}

std::shared_ptr<CancelRequest> CancelRequest::Send(PGconn* pg, const std::shared_ptr<CancelBudget>& budget) {
    auto request = std::make_shared<CancelRequest>();
    auto fail = [&](bool counted) {
        if (counted) budget->in_flight.fetch_sub(1, std::memory_order_acq_rel);
        request->state_.store(State::kFailed, std::memory_order_release);
        return request;
    };
    if (budget == nullptr) return fail(false);
    // Counts first and compares after, so two callers cannot take the same last slot; a refused
    // one gives its count back through fail(true).
    if (budget->in_flight.fetch_add(1, std::memory_order_acq_rel) >= budget->limit) return fail(true);
    // The cancel object holds its own copy of the connection details, so the thread never touches
    // pg.
    PGcancel* cancel = PQgetCancel(pg);
    if (cancel == nullptr) return fail(true);
    try {
        // Detached: the waiting side may give up the connection, and the pool may go, before the server
        // answers; the thread owns what it touches.
        std::thread([cancel, request, budget] {
            blocking::AssertMayBlock("PQcancel");
            CancelHook hook = g_cancel_hook.load(std::memory_order_acquire);
            if (hook != nullptr) hook(CancelStep::kAsking);
            char error[256];
            const bool sent = PQcancel(cancel, error, sizeof error) != 0;
            if (hook != nullptr) hook(CancelStep::kAsked);
            PQfreeCancel(cancel);
            // The state must be stored before the signal is set, or a woken waiter could still
            // read kPending.
            request->state_.store(sent ? State::kDelivered : State::kFailed, std::memory_order_release);
            budget->in_flight.fetch_sub(1, std::memory_order_acq_rel);
            request->ended_.Set();
        }).detach();
    } catch (const std::system_error&) {
        // The thread never started, so its share of the cleanup falls to this side.
        PQfreeCancel(cancel);
        return fail(true);
    }
    return request;
}

}  // namespace kelvora::db_detail
