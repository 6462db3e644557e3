#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/metrics/route_metrics.hpp"
#include "internal/metrics/sign_in_metrics.hpp"
#include "internal/util/error.hpp"

namespace prometheus {
class Collectable;
class Counter;
class Exposer;
class Registry;
}  // namespace prometheus

namespace kelvora {

struct HttpStats;
struct PoolStats;

// The service's metrics: requests by route pattern, method and status class with a latency histogram
// per route, sign-in outcomes, build information, and the HTTP layer's and the pool's counters read at
// scrape time. Recording touches only counters resolved when the route table was built.
class ServiceMetrics final : public RouteMetrics, public SignInMetrics {
public:
    ServiceMetrics();
    ~ServiceMetrics() override;
    ServiceMetrics(const ServiceMetrics&) = delete;
    ServiceMetrics& operator=(const ServiceMetrics&) = delete;

    HttpContext::Handler ForRoute(std::string_view method, std::string_view pattern) override;

    void Succeeded() override;
    void Failed() override;
    void Throttled() override;

    // Sources read at each scrape; each must outlive the scrapes (unset before it goes away).
    void WatchHttp(const HttpStats* stats);
    void WatchPool(std::function<PoolStats()> pool);

    // What the exposition serves: the registry and the scrape-time readings.
    std::vector<std::weak_ptr<prometheus::Collectable>> Collectables() const;

    static constexpr std::size_t kBuckets = 15;  // latency bounds, +Inf apart
    static constexpr std::size_t kShards = 16;

    // One route's counts, resolved once. Each thread adds to a shard of its own (relaxed atomics, no lock,
    // no line shared with other threads in the common case); a scrape sums the shards.
    struct Series {
        struct alignas(64) Shard {
            std::array<std::atomic<std::uint64_t>, 5> by_class{};            // 1xx .. 5xx
            std::array<std::atomic<std::uint64_t>, kBuckets + 1> buckets{};  // per bucket, not cumulative
            std::atomic<std::uint64_t> sum_ns{0};
        };
        std::string route, method;
        mutable std::array<Shard, kShards> shards;
        void Record(int status, std::chrono::steady_clock::duration took) const;
    };

private:
    class Live;
    class Requests;

    const Series* Resolve(std::string_view method, std::string_view pattern);

    std::shared_ptr<prometheus::Registry> registry_;
    std::shared_ptr<Live> live_;
    std::shared_ptr<Requests> requests_;
    prometheus::Counter* sign_in_success_ = nullptr;
    prometheus::Counter* sign_in_failure_ = nullptr;
    prometheus::Counter* sign_in_throttled_ = nullptr;
};

// The exposition listener: GET /metrics in the Prometheus text format on its own address and port.
class MetricsListener {
public:
    // Binds address:port ("0" picks a free port) and serves in threads of its own.
    static Result<std::unique_ptr<MetricsListener>> Start(const std::string& address, const std::string& port,
                                                          const ServiceMetrics& metrics);
    ~MetricsListener();

    unsigned short Port() const { return port_; }

private:
    MetricsListener() = default;
    std::unique_ptr<prometheus::Exposer> exposer_;
    unsigned short port_ = 0;
};

}  // namespace kelvora
