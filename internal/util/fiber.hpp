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

// Waits until the descriptor can be read (or written, or either) or `limit` passes.
Ready WaitDescriptor(int fd, bool read, bool write, std::chrono::milliseconds limit);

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
