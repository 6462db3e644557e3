#include "internal/processor/bcrypt_pool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include "internal/util/fiber.hpp"
#include "internal/util/password.hpp"

namespace kelvora {

namespace {
constexpr int kNice = 10;
}  // namespace

unsigned BcryptThreadsFor(int configured) {
    if (configured > 0) return static_cast<unsigned>(configured);
    return std::max(1u, std::thread::hardware_concurrency() / 2);
}

BcryptPool::BcryptPool(unsigned threads, std::size_t queue) {
    if (threads == 0) threads = BcryptThreadsFor(0);
    capacity_ = threads + queue;
    threads_count_ = threads;
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { Loop(); });
}

BcryptPool::~BcryptPool() { Stop(); }

std::size_t BcryptPool::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    std::lock_guard lock(mu_);
    return dropped_;
}

std::optional<BcryptPool::Ticket> BcryptPool::TryAcquire() {
    std::lock_guard lock(mu_);
    if (stopping_ || tickets_ >= capacity_) return std::nullopt;
    ++tickets_;
    return Ticket(this);
}

BcryptPool::Ticket::~Ticket() {
    if (pool_ == nullptr) return;
    std::lock_guard lock(pool_->mu_);
    --pool_->tickets_;
}

BcryptPool::Ticket& BcryptPool::Ticket::operator=(Ticket&& other) noexcept {
    if (this != &other) {
        Ticket released(std::move(*this));
        pool_ = other.pool_;
        other.pool_ = nullptr;
    }
    return *this;
}

void BcryptPool::Run(Job job) {
    {
        std::unique_lock lock(mu_);
        if (stopping_) {
            ++dropped_;
            lock.unlock();
            job(false);
            return;
        }
        // A ticket holder has one job at most, so the queue never holds more than the tickets out.
        jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
}

void BcryptPool::Loop() {
    // Linux keeps a nice value per thread; failing to lower it only costs the preference.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice);
    while (true) {
        Job job;
        bool run = true;
        {
            std::unique_lock lock(mu_);
            ready_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            if (stopping_) {
                run = false;
                ++dropped_;
            }
        }
        job(run);
    }
}

// The caller waits on a signal, which lets a fiber give its thread back for the check's duration.
std::optional<bool> BcryptPool::Ticket::Check(const Context& ctx, std::string_view hash, std::string_view password) {
    std::optional<bool> result;
    fiber::Signal done;
    pool_->Run([&](bool run) {
        // Nobody waits for the answer of a client that has gone.
        if (run && !ctx.Cancelled()) result = CheckPassword(hash, password);
        done.Set();
    });
    done.Wait();
    return result;
}

Result<std::string> BcryptPool::Ticket::Hash(const Context& ctx, std::string_view password) {
    Result<std::string> result = Fail(Error::Cancelled());
    fiber::Signal done;
    pool_->Run([&](bool run) {
        if (run && !ctx.Cancelled()) result = HashPassword(password);
        done.Set();
    });
    done.Wait();
    return result;
}

}  // namespace kelvora
