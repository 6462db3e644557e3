#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Threads of their own for bcrypt, so that password checks cannot take the workers that serve the
// database routes. A caller first takes a ticket; at most threads + queue tickets are out at once and
// the next caller is refused at once instead of waiting. A ticket runs its checks one at a time, each
// on a pool thread, and returns the slot when it goes. The threads run at a lower scheduling priority, so
// that under a flood of sign-ins the requests that are not waiting for a check keep their CPU.
class BcryptPool {
public:
    // threads 0: half the cores, at least one.
    BcryptPool(unsigned threads, std::size_t queue);
    ~BcryptPool();
    BcryptPool(const BcryptPool&) = delete;
    BcryptPool& operator=(const BcryptPool&) = delete;

    class Ticket {
    public:
        Ticket(Ticket&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        ~Ticket();

        // CheckPassword and HashPassword, run on a pool thread; the caller waits for the result. A check
        // whose context is cancelled by the time a thread takes it is skipped: nullopt, kCancelled.
        std::optional<bool> Check(const Context& ctx, std::string_view hash, std::string_view password);
        Result<std::string> Hash(const Context& ctx, std::string_view password);

    private:
        friend class BcryptPool;
        explicit Ticket(BcryptPool* pool) : pool_(pool) {}
        BcryptPool* pool_;
    };

    // A ticket, or nullopt when threads + queue tickets are already out.
    std::optional<Ticket> TryAcquire();

    // Ends the pool before what its callers wait on goes (the event loops of suspended fibers): checks
    // running finish, queued ones are dropped unrun (their callers see a cancelled check) and later ones
    // are refused. The number of queued checks dropped; waits for the running ones.
    std::size_t Stop();

    unsigned Threads() const { return threads_count_; }
    std::size_t Capacity() const { return capacity_; }
    // True while any ticket is out: checks are running or waiting for a thread.
    bool Busy() const { return tickets_.load(std::memory_order_relaxed) > 0; }

private:
    // A job is told whether to do its work (false once the pool stops); it always signals its caller.
    using Job = std::function<void(bool run)>;
    void Run(Job job);
    void Loop();

    std::size_t capacity_ = 0;
    unsigned threads_count_ = 0;
    std::mutex mu_;
    std::condition_variable ready_;
    std::deque<Job> jobs_;
    std::atomic<std::size_t> tickets_{0};  // changed under mu_
    bool stopping_ = false;
    std::size_t dropped_ = 0;
    std::vector<std::thread> threads_;
};

// The pool's thread count for a configured value: the value when positive, else half the cores, at least one.
unsigned BcryptThreadsFor(int configured);

}  // namespace kelvora
