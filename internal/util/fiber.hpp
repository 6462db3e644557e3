#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

// Fibers: request chains that wait only on the database run on the socket thread that read the request,
// each on a stack of its own, and give the thread back at every wait instead of blocking it. The waits
// below suspend the calling fiber and resume it from the thread's event loop; called outside a fiber
// they block the calling thread as usual, so the same code serves the worker pool and the tools.
//
// A fiber never moves to another thread, so thread_local state stays valid; but another fiber of the
// thread may run during any wait, so nothing thread_local may be held across one.
namespace kelvora::fiber {

// Runs `fn` on a new fiber of the calling thread, which must be the one thread running `io`. It runs at
// once, up to its first wait; the rest runs from `io`'s handlers. `fn` must not throw.
void Start(boost::asio::io_context& io, std::function<void()> fn);

// True on a fiber.
bool Active();

// Identifies who runs the caller: the fiber, or the thread outside a fiber.
const void* Self();

enum class Ready { kReady, kTimedOut, kFailed };

// Waits until the descriptor can be read (or written, or either) or `limit` passes. On a fiber of a thread
// that runs RunLoop, a wait with `poll_until` still ahead is polled: the fiber is suspended without a
// registration in the event loop, and the loop looks at the descriptor between its handlers (so a ready
// reply is taken before new work) and, once out of work, polls for it before it sleeps. A polled wait
// ends at `poll_until` (or `limit`) as timed out; cut short because the thread goes to sleep (see
// RunLoop), it waits in the event loop for the rest of `limit`. Elsewhere the event loop watches the
// descriptor (a fiber) or the thread blocks in poll().
Ready WaitDescriptor(int fd, bool read, bool write, std::chrono::milliseconds limit,
                     std::chrono::steady_clock::time_point poll_until = {});

// Until when the calling thread polls for its fibers' pending polled waits (the latest `poll_until` of
// theirs); a time already past when there are none.
std::chrono::steady_clock::time_point PolledUntil();

// A socket thread's loop over `io`, until it is stopped: io's handlers, the fibers whose polled wait is
// over (ready ones first, before the next handler), and once out of work `idle`, then polling for up to
// `idle_spin` or as long as polled waits are pending before it sleeps. While `yields` says other work of
// the process wants the processors, the thread polls for nothing: its polled waits go to the event loop.
struct LoopOptions {
    std::chrono::microseconds idle_spin{0};
    std::function<bool()> yields;
    std::function<void()> idle;
};
void RunLoop(boost::asio::io_context& io, const LoopOptions& options);

// A one-shot signal with one waiter, a fiber or a thread; Set may come from any thread.
class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    void Set();
    void Wait();
    // False when `limit` passed before the signal.
    bool WaitFor(std::chrono::milliseconds limit);

private:
    struct FiberWait;
    void Woken();

    std::mutex mu_;
    std::condition_variable cv_;
    bool set_ = false;
    FiberWait* waiter_ = nullptr;  // a suspended fiber, resumed through its event loop
};

}  // namespace kelvora::fiber
