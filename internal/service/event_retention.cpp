#include "internal/service/event_retention.hpp"

namespace kelvora {

void EventRetention::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Loop(); });
}

void EventRetention::Stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

Result<std::int64_t> EventRetention::RunOnce() const {
    const Time cutoff = Now() - options_.retention;
    // Tickets live a minute; the expired ones go with each round.
    if (auto tickets = events_.DeleteExpiredTickets(Context::Background()); !tickets) return Fail(tickets.error());
    std::int64_t total = 0;
    while (!stopping_.load()) {
        auto deleted = events_.DeleteBefore(Context::Background(), cutoff, options_.batch);
        if (!deleted) return Fail(deleted.error());
        total += *deleted;
        if (*deleted < options_.batch) break;
    }
    return total;
}

void EventRetention::Loop() {
    std::unique_lock lock(mutex_);
    while (!stopping_.load()) {
        lock.unlock();
        // A failed round (the database away) is simply tried again at the next one.
        (void)RunOnce();
        lock.lock();
        wake_.wait_for(lock, options_.interval, [this] { return stopping_.load(); });
    }
}

}  // namespace kelvora
