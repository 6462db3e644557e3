#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal/repository/event_repository.hpp"

namespace kelvora {

// Deletes the events older than the retention on a thread of its own, in small batches so that no
// statement holds many rows locked; instances that run it at once skip each other's rows.
class EventRetention {
public:
    struct Options {
        std::chrono::hours retention{24 * 30};
        std::chrono::milliseconds interval{std::chrono::minutes(1)};  // between rounds
        std::int64_t batch = 1000;
    };

    EventRetention(const EventRepository& events, Options options) : events_(events), options_(options) {}
    ~EventRetention() { Stop(); }
    EventRetention(const EventRetention&) = delete;
    EventRetention& operator=(const EventRetention&) = delete;

    void Start();
    // Ends the thread after the statement in flight; safe to call more than once.
    void Stop();
    // One round: deletes batches until one comes back short. Gives how many events went.
    Result<std::int64_t> RunOnce() const;

private:
    void Loop();

    const EventRepository& events_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace kelvora
