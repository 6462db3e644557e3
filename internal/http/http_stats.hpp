#pragma once

#include <atomic>
#include <cstdint>

namespace kelvora {

// What the HTTP layer counts; read (relaxed) by whoever exposes it, written only by the server.
struct HttpStats {
    std::atomic<std::int64_t> connections_open{0};
    std::atomic<std::uint64_t> connections_accepted{0};
    std::atomic<std::uint64_t> connections_refused{0};  // closed at accept: at the cap or draining
    std::atomic<std::uint64_t> requests{0};
    std::atomic<std::uint64_t> parse_errors{0};      // answered 400/431/501/505 by the framing layer
    std::atomic<std::uint64_t> requests_refused{0};  // 413, 503 while draining
    std::atomic<std::uint64_t> timeouts{0};          // read, write and idle time-outs
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::int64_t> streams_open{0};          // answers whose body is being streamed
    std::atomic<std::uint64_t> streams_closed_slow{0};  // closed when their unsent bytes passed the limit
    std::atomic<std::uint64_t> stream_bytes{0};         // body bytes of streamed answers written
    std::atomic<bool> draining{false};
};

}  // namespace kelvora
