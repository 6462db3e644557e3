#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/http/http_stats.hpp"
#include "internal/router/router.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

struct HttpServerOptions {
    std::string address = "0.0.0.0";
    std::string port;
    // From a request's first byte to the end of its header.
    std::chrono::seconds header_timeout{10};
    // Longest pause between two reads of a body: a slow upload goes on as long as its bytes keep coming.
    std::chrono::seconds body_timeout{15};
    std::chrono::seconds write_timeout{15};
    std::chrono::seconds idle_timeout{60};
    // Largest body the frame reads at all; bodies of requests no route takes are read and dropped up to it.
    std::size_t max_body_bytes = 32u << 20;
    std::size_t max_header_bytes = 1u << 20;
    // Open connections at most; 0 picks a share of the descriptor limit.
    std::size_t max_connections = 0;
    // Open connections of one client address at most; 0 no limit. Addresses the predicate exempts (the
    // host itself, the trusted proxies) have none either.
    std::size_t max_connections_per_address = 0;
    std::function<bool(std::string_view address)> unlimited_address;
    // Request bytes (bodies, and large headers still arriving) held by all connections at once; 0 no limit.
    std::size_t max_buffered_request_bytes = 0;
    unsigned socket_threads = 0;  // 0: one per core
    // How long a socket thread that ran out of work polls its event loop before it sleeps; 0 never. No
    // polling while spin_yields says the processors are wanted by other work of the process.
    std::chrono::microseconds idle_spin{20};
    std::function<bool()> spin_yields;
    unsigned worker_threads = 0;  // 0: one per core, at least 4
};

// HTTP/1.1 server over Boost.Asio with Boost.Beast's request parser. Socket work happens on the socket threads;
// a route's chain runs where its Execution says (inline, on a fiber of the connection's socket thread, or on
// the worker pool), and the response goes back to the connection's strand.
class HttpServer {
public:
    HttpServer(const Dispatcher& dispatcher, HttpServerOptions options);
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (port "0" takes one the system picks: see BoundPort); the error tells why the port
    // cannot be served.
    Status Listen();
    // Serves until Shutdown; returns when the socket threads have stopped.
    void Serve();
    // Stops accepting, closes idle connections, waits for requests in flight, then stops the threads.
    // Fails when requests are still running after the timeout.
    Status Shutdown(std::chrono::milliseconds timeout);

    unsigned short BoundPort() const;
    // Live counters of the HTTP layer; valid for the server's lifetime.
    const HttpStats& Stats() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelvora
