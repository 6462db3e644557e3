#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/app/http_frame.hpp"
#include "internal/app/http_server.hpp"
#include "internal/app/memory_trim.hpp"

// The server's shared state: the event loops, the acceptor, the connection registry and its limits.
// Internal to internal/app.
namespace kelvora {

class HttpConnection;

struct HttpServer::Impl {
    using Clock = std::chrono::steady_clock;

    Impl(const Dispatcher& routes, HttpServerOptions server_options);

    const Dispatcher& dispatcher;
    HttpServerOptions options;
    // One io_context per thread: a shared one serialises every socket event on its scheduler lock.
    std::vector<std::unique_ptr<boost::asio::io_context>> ios;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> works;
    std::size_t next_io = 0;
    boost::asio::io_context io;  // runs the acceptor
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    boost::asio::ip::tcp::acceptor acceptor{io};
    boost::asio::steady_timer accept_backoff{io};
    std::atomic<bool> accept_paused{false};
    // Counts the pauses at the cap, so that a wait for a client belongs to the pause that began it; the
    // acceptor's thread's own.
    std::uint64_t pause_epoch = 0;
    boost::asio::steady_timer room_retry{io};
    std::unique_ptr<boost::asio::thread_pool> workers;
    std::vector<std::thread> socket_threads;
    http_frame::RequestBudget request_budget;
    MemoryTrimmer trimmer;

    std::atomic<bool> draining{false};
    HttpStats stats;
    // Idle checks the drain has asked for and not yet seen done.
    std::atomic<int> drain_checks{0};
    std::mutex mu;
    std::condition_variable idle_cv;

    std::mutex connections_mu;
    std::unordered_set<std::shared_ptr<HttpConnection>> connections;
    // Open connections per limited client address.
    std::unordered_map<std::string, std::size_t> per_address;
    // The connection let in last; compared only, never followed.
    const HttpConnection* newest = nullptr;

    void Accept();
    void Admit(boost::asio::io_context& target, boost::asio::ip::tcp::socket socket);
    // Paused at the cap: once a client waits in the listen queue, closes connections waiting for a request
    // to make room, and looks again shortly while none closed.
    void MakeRoomWhenAsked(std::uint64_t epoch);
    // Closes up to n of the connections waiting longest without a whole header (idle between requests, or
    // a header still arriving), to let new clients in at the cap; when `of_address` is given, only other
    // connections of its client address, otherwise any but the one let in last (its client is the one the
    // cap admitted, and it may not have had a chance to send yet). The number of connections asked to close.
    std::size_t EvictWaiting(std::size_t n, const HttpConnection* of_address);
    void Forget(const std::shared_ptr<HttpConnection>& conn);
    void RequestStarted() { stats.in_flight.fetch_add(1, std::memory_order_relaxed); }
    void RequestFinished() {
        if (stats.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) Notify();
    }
    void Notify() {
        std::lock_guard lock(mu);
        idle_cv.notify_all();
    }
};

}  // namespace kelvora
