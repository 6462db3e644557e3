#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace kelvora {

// Hands freed heap memory back to the system after large request bodies, on a thread of its own: a trim
// walks every arena under its locks, so on the request pools a flood of large bodies would keep their
// threads trimming instead of answering. Requests made while a trim is pending or within the interval
// after one fold into one later trim.
class MemoryTrimmer {
public:
    explicit MemoryTrimmer(std::chrono::milliseconds interval);
    ~MemoryTrimmer();
    MemoryTrimmer(const MemoryTrimmer&) = delete;
    MemoryTrimmer& operator=(const MemoryTrimmer&) = delete;

    // Never waits.
    void Request();
    // Trims done since start.
    std::uint64_t Trims() const;

private:
    void Loop();

    const std::chrono::milliseconds interval_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    bool stopping_ = false;
    std::uint64_t trims_ = 0;
    std::thread thread_;
};

}  // namespace kelvora
