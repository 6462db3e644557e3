#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kelvora {

// One connection outside the pool that LISTENs on a channel, on a thread of its own. `wake` is called
// on that thread after each batch of notifications and after every (re)connection: notifications sent
// while no connection listened are lost, so a woken reader looks at the database itself and catches up
// from its cursor. A lost connection is opened again with growing pauses.
class NotificationListener {
public:
    struct Options {
        std::string conninfo;  // a libpq connection string
        std::string channel;   // an identifier: letters, digits and '_'
        std::chrono::milliseconds first_retry{100};
        std::chrono::milliseconds max_retry{5000};
    };

    NotificationListener(Options options, std::function<void()> wake);
    ~NotificationListener();
    NotificationListener(const NotificationListener&) = delete;
    NotificationListener& operator=(const NotificationListener&) = delete;

    void Start();
    // Closes the connection and joins the thread.
    void Stop();
    // Connections opened that reached LISTEN, since start.
    std::uint64_t Connections() const { return connections_.load(std::memory_order_relaxed); }

private:
    void Run();
    // Listens until the connection fails or Stop; false on Stop.
    bool Listen();
    // Waits `d` or until Stop; false on Stop.
    bool Pause(std::chrono::milliseconds d);

    Options options_;
    std::function<void()> wake_;
    int stop_fd_ = -1;  // an eventfd that Stop makes readable
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> connections_{0};
    std::thread thread_;
};

}  // namespace kelvora
