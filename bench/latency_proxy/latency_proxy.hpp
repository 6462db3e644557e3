#pragma once

// A delay line between a client and a TCP server: every chunk read on one side is written to the other
// half a round trip later, while reading goes on, so the link keeps its throughput and gains only latency.
// Each side's end of stream is passed on (as a shutdown of sending) once the bytes before it are out.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <string>

namespace kelvora::bench {

// What the line added to one direction: bytes passed, chunks, and the time each chunk spent inside.
struct DelayFigures {
    std::uint64_t bytes = 0;
    std::uint64_t chunks = 0;
    double mean_us = 0;
    std::uint64_t p50_us = 0;
    std::uint64_t p99_us = 0;
    std::uint64_t max_us = 0;
};

// Counters of one direction; several threads add to them, one reads and clears them.
class DelayRecorder {
public:
    static constexpr std::size_t kBuckets = 20000;  // one per microsecond; the last holds everything above

    void Add(std::size_t bytes, std::chrono::microseconds held);
    DelayFigures Take();

private:
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<std::uint64_t> chunks_{0};
    std::atomic<std::uint64_t> sum_us_{0};
    std::atomic<std::uint64_t> max_us_{0};
    std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
};

class LatencyProxy {
public:
    // Listens on `listen` (port 0: one the system picks) and connects each client to `upstream`.
    LatencyProxy(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen,
                 boost::asio::ip::tcp::endpoint upstream, std::chrono::microseconds round_trip);

    unsigned short Port() const;
    void Start();
    void Stop();

    DelayRecorder& ToUpstream() { return to_upstream_; }
    DelayRecorder& ToClient() { return to_client_; }

private:
    void Accept();

    boost::asio::io_context& io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::endpoint upstream_;
    std::chrono::microseconds one_way_;
    DelayRecorder to_upstream_;
    DelayRecorder to_client_;
};

// "NAME bytes B chunks C added mean M p50 P p99 Q max X us" for a report line.
std::string FormatFigures(const std::string& name, const DelayFigures& f);

}  // namespace kelvora::bench
