#include "internal/util/fiber.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define KELVORA_FIBER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVORA_FIBER_ASAN 1
#endif
#endif
#if defined(KELVORA_FIBER_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace kelvora::fiber {

namespace asio = boost::asio;
namespace context = boost::context;

namespace {

// As large as a thread's default stack: the same chains run on worker threads too and must find as much
// room on either; only the pages a chain touches are ever backed by memory.
constexpr std::size_t kStackBytes = 8u << 20;
constexpr std::size_t kGuardBytes = 64u << 10;
// Stacks a thread keeps for its next fibers with their touched pages, for the usual few requests at a time;
// further ones, after a burst, are kept without their pages (so memory goes back to the system), and
// more than that are unmapped.
constexpr std::size_t kWarmStacks = 4;
constexpr std::size_t kColdStacks = 16;

class StackCache {
public:
    ~StackCache() {
        for (char* s : warm_) Unmap(s);
        for (char* s : cold_) Unmap(s);
    }
    // The lowest usable address of a stack of kStackBytes, or null.
    char* Take() {
        for (auto* list : {&warm_, &cold_}) {
            if (!list->empty()) {
                char* s = list->back();
                list->pop_back();
                return s;
            }
        }
        void* mem = mmap(nullptr, kGuardBytes + kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
        if (mem == MAP_FAILED) return nullptr;
        // An overflow hits the guard and stops the process instead of writing over other memory.
        if (mprotect(mem, kGuardBytes, PROT_NONE) != 0) {
            munmap(mem, kGuardBytes + kStackBytes);
            return nullptr;
        }
        return static_cast<char*>(mem) + kGuardBytes;
    }
    void Give(char* stack) {
        if (warm_.size() < kWarmStacks) {
            warm_.push_back(stack);
        } else if (cold_.size() < kColdStacks && madvise(stack, kStackBytes, MADV_DONTNEED) == 0) {
            cold_.push_back(stack);
        } else {
            Unmap(stack);
        }
    }

private:
    static void Unmap(char* stack) { munmap(stack - kGuardBytes, kGuardBytes + kStackBytes); }
    std::vector<char*> warm_;
    std::vector<char*> cold_;
};

thread_local StackCache t_stacks;

// Boost.Context's allocator interface over the thread's cache; a fiber ends on its own thread, so the
// stack goes back to the cache it came from.
class CachedStack {
public:
    explicit CachedStack(char** bottom) : bottom_(bottom) {}
    context::stack_context allocate() {
        char* stack = t_stacks.Take();
        if (stack == nullptr) throw std::bad_alloc();
        *bottom_ = stack;
        context::stack_context sc;
        sc.size = kStackBytes;
        sc.sp = stack + kStackBytes;
        return sc;
    }
    void deallocate(context::stack_context& sc) noexcept { t_stacks.Give(static_cast<char*>(sc.sp) - sc.size); }

private:
    char** bottom_;
};

struct Fiber {
    context::fiber self;    // the fiber while it is suspended
    context::fiber back;    // whoever resumed it, while it runs
    char* stack = nullptr;  // lowest address of its stack
    asio::io_context* io = nullptr;
    std::function<void()> fn;
    bool done = false;
    // The resumer's stack, for the address sanitizer's bookkeeping of each switch.
    const void* back_bottom = nullptr;
    std::size_t back_size = 0;
};

thread_local Fiber* t_current = nullptr;

using Clock = std::chrono::steady_clock;

// A fiber's wait that its thread's loop polls for (see WaitDescriptor); it lives on that fiber's stack.
struct PolledWait {
    int fd;
    short events;
    Fiber* fiber;
    Clock::time_point until;          // the wait's end: its poll_until, or its limit if sooner
    Clock::time_point polling_until;  // its poll_until, which the caller's next waits keep
    // Nothing of the wait is in the event loop, which must not run out of work meanwhile.
    asio::executor_work_guard<asio::io_context::executor_type> work;
    bool ready = false;
    bool moved = false;  // ended early: the thread goes to sleep, the rest waits in the event loop
};

// Set on a thread that runs RunLoop: only there are polled waits looked at.
thread_local bool t_polling_loop = false;
thread_local std::vector<PolledWait*> t_polled;

// The sanitizer must be told of every stack switch, or it reports false overflows on the fiber's stack.
void StartSwitch([[maybe_unused]] void** fake_stack, [[maybe_unused]] const void* bottom,
                 [[maybe_unused]] std::size_t size) {
#if defined(KELVORA_FIBER_ASAN)
    __sanitizer_start_switch_fiber(fake_stack, bottom, size);
#endif
}
void FinishSwitch([[maybe_unused]] void* fake_stack, [[maybe_unused]] const void** bottom,
                  [[maybe_unused]] std::size_t* size) {
#if defined(KELVORA_FIBER_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, bottom, size);
#endif
}

void Resume(Fiber* f) {
    Fiber* outer = t_current;
    t_current = f;
    void* fake = nullptr;
    StartSwitch(&fake, f->stack, kStackBytes);
    f->self = std::move(f->self).resume();
    FinishSwitch(fake, nullptr, nullptr);
    t_current = outer;
    // An ended fiber's stack is back in the cache by now.
    if (f->done) delete f;
}

void Suspend() {
    Fiber* f = t_current;
    void* fake = nullptr;
    StartSwitch(&fake, f->back_bottom, f->back_size);
    f->back = std::move(f->back).resume();
    FinishSwitch(fake, &f->back_bottom, &f->back_size);
}

context::fiber Run(Fiber* f, context::fiber&& caller) {
    f->back = std::move(caller);
    FinishSwitch(nullptr, &f->back_bottom, &f->back_size);
    try {
        f->fn();
    } catch (const context::detail::forced_unwind&) {
        throw;  // Boost.Context unwinding a fiber destroyed while suspended
    } catch (...) {
        // Nothing on a fiber's stack can unwind past it.
        std::fputs("fatal: exception escaped a fiber\n", stderr);
        std::abort();
    }
    f->fn = nullptr;
    f->done = true;
    // A fake stack of null: this stack is left for good.
    StartSwitch(nullptr, f->back_bottom, f->back_size);
    return std::move(f->back);
}

Ready Poll(int fd, bool read, bool write, std::chrono::milliseconds limit) {
    const auto events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n < 0) return errno == EINTR ? Ready::kTimedOut : Ready::kFailed;
    return n == 0 ? Ready::kTimedOut : Ready::kReady;
}

}  // namespace

void Start(asio::io_context& io, std::function<void()> fn) {
    auto* f = new Fiber;
    f->io = &io;
    try {
        f->self = context::fiber(std::allocator_arg, CachedStack(&f->stack),
                                 [f](context::fiber&& caller) { return Run(f, std::move(caller)); });
    } catch (const std::bad_alloc&) {
        // No memory for a stack: the work runs here, blocking this thread, rather than not at all.
        delete f;
        fn();
        return;
    }
    f->fn = std::move(fn);
    Resume(f);
}

bool Active() { return t_current != nullptr; }

const void* Self() {
    thread_local const char thread = 0;
    return t_current != nullptr ? static_cast<const void*>(t_current) : &thread;
}

Clock::time_point PolledUntil() {
    Clock::time_point until{};
    for (const PolledWait* w : t_polled) until = std::max(until, w->polling_until);
    return until;
}

Ready WaitDescriptor(int fd, bool read, bool write, std::chrono::milliseconds limit, Clock::time_point poll_until) {
    Fiber* f = t_current;
    if (f == nullptr || limit.count() <= 0) return Poll(fd, read, write, limit);
    if (const auto start = Clock::now(); t_polling_loop && poll_until > start) {
        const auto end = start + limit;
        PolledWait w{.fd = fd,
                     .events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0)),
                     .fiber = f,
                     .until = std::min(poll_until, end),
                     .polling_until = poll_until,
                     .work = asio::make_work_guard(*f->io)};
        t_polled.push_back(&w);
        Suspend();
        if (w.ready) return Ready::kReady;
        const auto now = Clock::now();
        if (!w.moved || now >= end) return Ready::kTimedOut;
        limit = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    }
    asio::posix::stream_descriptor descriptor(*f->io);
    boost::system::error_code ec;
    descriptor.assign(fd, ec);
    if (ec) return Poll(fd, read, write, limit);
    asio::steady_timer timer(*f->io, limit);

    // Every wait started here completes before the fiber goes on: the first decides, the rest are cancelled.
    int pending = 0;
    bool decided = false;
    Ready outcome = Ready::kTimedOut;
    auto complete = [&](Ready r, bool aborted) {
        if (!decided && !aborted) {
            decided = true;
            outcome = r;
            descriptor.cancel(ec);
            timer.cancel();
        }
        if (--pending == 0) Resume(f);
    };
    auto on_descriptor = [&](const boost::system::error_code& e) {
        complete(e ? Ready::kFailed : Ready::kReady, e == asio::error::operation_aborted);
    };
    if (read) {
        ++pending;
        descriptor.async_wait(asio::posix::descriptor_base::wait_read, on_descriptor);
    }
    if (write) {
        ++pending;
        descriptor.async_wait(asio::posix::descriptor_base::wait_write, on_descriptor);
    }
    ++pending;
    timer.async_wait(
        [&](const boost::system::error_code& e) { complete(Ready::kTimedOut, e == asio::error::operation_aborted); });
    Suspend();
    // The descriptor belongs to its owner: taken off the event loop, not closed.
    descriptor.release();
    return outcome;
}

// The state of a suspended fiber waiting on a Signal; it lives on that fiber's stack.
struct Signal::FiberWait {
    Fiber* fiber = nullptr;
    asio::steady_timer* timer = nullptr;
    bool posted = false;     // Set has posted Woken; the fiber goes on only after it ran
    bool woken = false;      // Woken ran
    bool timer_done = true;  // no timer, or its handler ran
};

void Signal::Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    if (waiter_ != nullptr) {
        FiberWait* w = waiter_;
        waiter_ = nullptr;
        w->posted = true;
        asio::post(*w->fiber->io, [w] {
            w->woken = true;
            if (w->timer != nullptr) w->timer->cancel();
            if (w->timer_done) Resume(w->fiber);
        });
        return;
    }
    cv_.notify_all();
}

void Signal::Wait() { (void)WaitFor(std::chrono::milliseconds::max()); }

bool Signal::WaitFor(std::chrono::milliseconds limit) {
    Fiber* f = t_current;
    std::unique_lock lock(mu_);
    if (set_) return true;
    if (f == nullptr) {
        if (limit == std::chrono::milliseconds::max()) {
            cv_.wait(lock, [this] { return set_; });
            return true;
        }
        return cv_.wait_for(lock, limit, [this] { return set_; });
    }
    FiberWait w;
    w.fiber = f;
    waiter_ = &w;
    std::optional<asio::steady_timer> timer;
    if (limit != std::chrono::milliseconds::max()) {
        timer.emplace(*f->io, limit);
        w.timer = &*timer;
        w.timer_done = false;
    }
    lock.unlock();
    if (timer) {
        timer->async_wait([this, &w](const boost::system::error_code&) {
            w.timer_done = true;
            bool posted;
            {
                std::lock_guard guard(mu_);
                if (waiter_ == &w) waiter_ = nullptr;  // timed out: a later Set posts nothing
                posted = w.posted;
            }
            if (!posted || w.woken) Resume(w.fiber);
        });
    }
    Suspend();
    lock.lock();
    return set_;
}

namespace {

// Resumes the fibers whose polled wait is over: ready, past its end, or (`all`) every one. Returns how many.
std::size_t ResumePolled(bool all) {
    if (t_polled.empty()) return 0;
    // Only the loop calls this, never a fiber, so the buffers are not reentered.
    thread_local std::vector<pollfd> fds;
    thread_local std::vector<PolledWait*> over;
    fds.clear();
    for (const PolledWait* w : t_polled) fds.push_back({w->fd, w->events, 0});
    const bool any_ready = ::poll(fds.data(), fds.size(), 0) > 0;
    const auto now = Clock::now();
    over.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < t_polled.size(); ++i) {
        PolledWait* w = t_polled[i];
        w->ready = any_ready && fds[i].revents != 0;
        w->moved = !w->ready && all && now < w->until;
        if (w->ready || all || w->until <= now) {
            over.push_back(w);
        } else {
            t_polled[kept++] = w;
        }
    }
    t_polled.resize(kept);
    // A resumed fiber's next polled wait waits for the next turn.
    for (PolledWait* w : over) Resume(w->fiber);
    return over.size();
}

// Polls the event loop and the polled waits until there is work or the spin ends; returns the work done
// (0 when the thread should sleep).
std::size_t Spin(asio::io_context& io, const LoopOptions& options) {
    if (options.yields && options.yields()) return 0;
    const auto now = Clock::now();
    const auto until = std::max(options.idle_spin.count() > 0 ? now + options.idle_spin : now, PolledUntil());
    if (until <= now) return 0;
    do {
        sched_yield();
        if (const std::size_t resumed = ResumePolled(false); resumed > 0) return resumed;
        if (const std::size_t ran = io.poll_one(); ran > 0) return ran;
    } while (Clock::now() < until && !io.stopped());
    return 0;
}

}  // namespace

void RunLoop(asio::io_context& io, const LoopOptions& options) {
    t_polling_loop = true;
    for (;;) {
        if (ResumePolled(false) > 0) continue;
        if (io.poll_one() > 0) continue;
        if (options.idle) options.idle();
        if (Spin(io, options) > 0) continue;
        // The thread is about to sleep: what is still polled for waits in the event loop instead.
        if (ResumePolled(true) > 0) continue;
        // Stopped, it returns 0 at once.
        if (io.run_one() == 0) break;
    }
    ResumePolled(true);
    t_polling_loop = false;
}

}  // namespace kelvora::fiber
