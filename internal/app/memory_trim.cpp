/*
 * Runs malloc_trim(0) on a dedicated thread: Request sets a flag under mu_ and wakes Loop, which
 * trims and then pauses for the interval before looking at the flag again.
 */
#include "internal/app/memory_trim.hpp"

#include <malloc.h>

namespace kelvora {

MemoryTrimmer::MemoryTrimmer(std::chrono::milliseconds interval) : interval_(interval) {
    thread_ = std::thread([this] { Loop(); });
}

MemoryTrimmer::~MemoryTrimmer() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_all();
    // A trim already running is finished first, but stopping_ cuts the pause short.
    thread_.join();
}

void MemoryTrimmer::Request() {
    {
        std::lock_guard lock(mu_);
        if (pending_) return;
        pending_ = true;
    }
    cv_.notify_one();
}

std::uint64_t MemoryTrimmer::Trims() const {
    std::lock_guard lock(mu_);
    return trims_;
}

void MemoryTrimmer::Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        cv_.wait(lock, [this] { return pending_ || stopping_; });
        if (stopping_) return;
        pending_ = false;
        // The lock is released for the trim so that Request and Trims don't wait behind it.
        lock.unlock();
        malloc_trim(0);
        lock.lock();
        ++trims_;
        // Requests during the trim or the pause set pending_ and are served by one trim after it.
        if (cv_.wait_for(lock, interval_, [this] { return stopping_; })) return;
    }
}

}  // namespace kelvora
