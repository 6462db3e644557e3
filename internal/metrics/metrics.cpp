/*
 * Counts and times requests, counts sign-ins, and serves the totals to Prometheus from a listener
 * of its own. Route handlers from ForRoute add to per-thread shards without a lock, and a scrape
 * sums the shards; HTTP and pool figures are read from their sources at that moment. Series are
 * resolved at start-up and handed out as raw pointers, so the ServiceMetrics object must outlive
 * the handlers. MetricsListener registers the three collectables and runs their Collect on the
 * exposer's threads, which is why the setters and Collect share mutexes.
 */
#include "internal/metrics/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>

#include "internal/db/pool.hpp"
#include "internal/http/http_stats.hpp"
#include "internal/metrics/build_info.hpp"

namespace kelvora {

namespace {

// Upper bounds of the latency buckets in nanoseconds (0.5 ms to 30 s, the statement limit).
constexpr std::array<std::uint64_t, ServiceMetrics::kBuckets> kBoundsNs = {
    500'000,     1'000'000,   2'500'000,    5'000'000,    10'000'000,   25'000'000,    50'000'000,   100'000'000,
    250'000'000, 500'000'000, 1000'000'000, 2500'000'000, 5000'000'000, 10000'000'000, 30000'000'000};
// Indexed by status / 100 - 1, the order in which Series::Record fills by_class.
constexpr std::array<const char*, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Methods the unmatched chain is recorded under; anything else is "other", so a client cannot grow the
// label set.
constexpr std::array<std::string_view, 8> kUnmatchedMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                               "DELETE", "PATCH", "OPTIONS", "other"};

// Makes a family of one sample without labels. Any type but Counter is stored as a gauge, so only
// Counter and Gauge may be passed.
prometheus::MetricFamily Family(std::string name, std::string help, prometheus::MetricType type, double value) {
    prometheus::MetricFamily family{std::move(name), std::move(help), type, {}};
    prometheus::ClientMetric metric;
    if (type == prometheus::MetricType::Counter) {
        metric.counter.value = value;
    } else {
        metric.gauge.value = value;
    }
    family.metric.push_back(std::move(metric));
    return family;
}

}  // namespace

// Readings taken at scrape time from the HTTP layer and the pool.
class ServiceMetrics::Live final : public prometheus::Collectable {
public:
    // The pointer is not owned. Collect holds the same mutex for its whole run, so once
    // WatchHttp(nullptr) returns no scrape still reads the old stats, and they may be destroyed.
    void WatchHttp(const HttpStats* stats) {
        std::lock_guard lock(mu_);
        http_ = stats;
    }
    // An empty function leaves the pool families out of the scrape. The function is called with
    // mu_ held, so it must not call back into WatchPool or WatchHttp, and a slow one delays them.
    void WatchPool(std::function<PoolStats()> pool) {
        std::lock_guard lock(mu_);
        pool_ = std::move(pool);
    }

    std::vector<prometheus::MetricFamily> Collect() const override {
        using prometheus::MetricType;
        std::vector<prometheus::MetricFamily> out;
        std::lock_guard lock(mu_);
        if (http_ != nullptr) {
            const HttpStats& s = *http_;
            // Each counter is loaded on its own, so the figures of one scrape may be moments apart
            // and need not add up.
            auto read = [](const auto& counter) {
                return static_cast<double>(counter.load(std::memory_order_relaxed));
            };
            out.push_back(Family("kelvora_http_requests_in_flight", "Requests being handled.", MetricType::Gauge,
                                 read(s.in_flight)));
            out.push_back(Family("kelvora_http_connections_open", "Open client connections.", MetricType::Gauge,
                                 read(s.connections_open)));
            out.push_back(Family("kelvora_http_connections_accepted_total", "Client connections accepted.",
                                 MetricType::Counter, read(s.connections_accepted)));
            out.push_back(Family("kelvora_http_connections_refused_total",
                                 "Connections closed at accept (connection cap or draining).", MetricType::Counter,
                                 read(s.connections_refused)));
            out.push_back(Family("kelvora_http_parse_errors_total",
                                 "Requests refused by the framing layer (400, 431, 501, 505).", MetricType::Counter,
                                 read(s.parse_errors)));
            out.push_back(Family("kelvora_http_requests_refused_total",
                                 "Requests refused before routing (413, 503 while draining).", MetricType::Counter,
                                 read(s.requests_refused)));
            out.push_back(Family("kelvora_http_timeouts_total", "Read, write and idle time-outs.", MetricType::Counter,
                                 read(s.timeouts)));
            out.push_back(Family("kelvora_http_streams_open", "Answers whose body is being streamed.",
                                 MetricType::Gauge, read(s.streams_open)));
            out.push_back(Family("kelvora_http_streams_closed_slow_total",
                                 "Streamed answers closed because the client did not read.", MetricType::Counter,
                                 read(s.streams_closed_slow)));
            out.push_back(Family("kelvora_http_stream_bytes_total", "Body bytes of streamed answers written.",
                                 MetricType::Counter, read(s.stream_bytes)));
            out.push_back(Family("kelvora_http_draining", "1 while the server drains before it stops.",
                                 MetricType::Gauge, s.draining.load(std::memory_order_relaxed) ? 1 : 0));
        }
        if (pool_) {
            const PoolStats p = pool_();
            // Derived, not reported by the pool: 10 open and 4 idle give 6 in use. The clamp below
            // keeps the gauge at 0 if the idle count is ever above the open one.
            const int in_use = p.open - p.idle;
            out.push_back(Family("kelvora_db_connections_open", "Database connections open (idle, in use, opening).",
                                 MetricType::Gauge, p.open));
            out.push_back(
                Family("kelvora_db_connections_idle", "Idle pooled database connections.", MetricType::Gauge, p.idle));
            out.push_back(Family("kelvora_db_connections_in_use", "Database connections held by requests.",
                                 MetricType::Gauge, in_use < 0 ? 0 : in_use));
            out.push_back(Family("kelvora_db_pool_waiting", "Requests waiting for a database connection now.",
                                 MetricType::Gauge, p.waiting));
            out.push_back(Family("kelvora_db_pool_waits_total", "Acquisitions that had to wait for a connection.",
                                 MetricType::Counter, static_cast<double>(p.waits)));
            out.push_back(Family("kelvora_db_pool_acquire_timeouts_total",
                                 "Acquisitions that gave up because no connection became free.", MetricType::Counter,
                                 static_cast<double>(p.acquire_timeouts)));
        }
        return out;
    }

private:
    mutable std::mutex mu_;
    const HttpStats* http_ = nullptr;
    std::function<PoolStats()> pool_;
};

// The route series, summed over their shards at scrape time.
class ServiceMetrics::Requests final : public prometheus::Collectable {
public:
    const Series* Add(std::string_view method, std::string_view pattern) {
        std::lock_guard lock(mu_);
        // A deque does not move its elements when it grows at the end, so the pointers handed out
        // earlier stay valid. No existing pair is looked up, so each method and pattern should be
        // resolved once; a second call would add a second series with the same labels.
        Series& series = series_.emplace_back();
        series.route = pattern;
        series.method = method;
        return &series;
    }

    std::vector<prometheus::MetricFamily> Collect() const override {
        prometheus::MetricFamily requests{"kelvora_http_requests_total",
                                          "Requests answered by the route table, by route pattern, method and "
                                          "status class.",
                                          prometheus::MetricType::Counter,
                                          {}};
        prometheus::MetricFamily latency{"kelvora_http_request_duration_seconds",
                                         "Time from routing to the complete answer, by route pattern and method.",
                                         prometheus::MetricType::Histogram,
                                         {}};
        // Keeps Add out while the deque is walked. Record does not take this lock, so requests go
        // on during a scrape.
        std::lock_guard lock(mu_);
        for (const Series& series : series_) {
            // Totals start from zero in every scrape and the shards are not reset, so the exported
            // counters only grow while the process lives.
            std::array<std::uint64_t, 5> by_class{};
            std::array<std::uint64_t, kBuckets + 1> buckets{};
            std::uint64_t sum_ns = 0;
            for (const auto& shard : series.shards) {
                for (std::size_t i = 0; i < by_class.size(); ++i) {
                    by_class[i] += shard.by_class[i].load(std::memory_order_relaxed);
                }
                for (std::size_t i = 0; i < buckets.size(); ++i) {
                    buckets[i] += shard.buckets[i].load(std::memory_order_relaxed);
                }
                sum_ns += shard.sum_ns.load(std::memory_order_relaxed);
            }
            // All five classes are written, also those still at 0, so a series exists before its
            // first request and its first increase can be seen.
            for (std::size_t i = 0; i < by_class.size(); ++i) {
                prometheus::ClientMetric m;
                m.label = {{"method", series.method}, {"route", series.route}, {"status_class", kStatusClasses[i]}};
                m.counter.value = static_cast<double>(by_class[i]);
                requests.metric.push_back(std::move(m));
            }
            prometheus::ClientMetric m;
            m.label = {{"method", series.method}, {"route", series.route}};
            std::uint64_t cumulative = 0;
            for (std::size_t i = 0; i < buckets.size(); ++i) {
                // Record puts a request into one bucket, while Prometheus expects every bucket to
                // include the smaller ones. Counts of 3, 2 and 0 are exported as 3, 5 and 5.
                cumulative += buckets[i];
                // Bounds are exported in seconds: 500'000 ns becomes 0.0005. The one bucket past
                // the last bound takes the infinite bound, which a histogram needs.
                const double bound = i < kBoundsNs.size() ? static_cast<double>(kBoundsNs[i]) / 1e9
                                                          : std::numeric_limits<double>::infinity();
                m.histogram.bucket.push_back({cumulative, bound});
            }
            // The count is the +Inf bucket's, so a scrape in the middle of a Record stays consistent.
            m.histogram.sample_count = cumulative;
            // Read apart from the buckets, so during a Record the sum may briefly miss a request
            // that the count includes, or the reverse.
            m.histogram.sample_sum = static_cast<double>(sum_ns) / 1e9;
            latency.metric.push_back(std::move(m));
        }
        return {std::move(requests), std::move(latency)};
    }

private:
    mutable std::mutex mu_;  // resolution at start-up against scrapes; recording takes no lock
    std::deque<Series> series_;
};

ServiceMetrics::ServiceMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      live_(std::make_shared<Live>()),
      requests_(std::make_shared<Requests>()) {
    // The three outcomes are created here so that each is exported as 0 before the first attempt.
    // The references point into the registry, which registry_ keeps alive, so the pointers stay
    // valid as long as this object.
    auto& sign_in = prometheus::BuildCounter()
                        .Name("kelvora_sign_in_attempts_total")
                        .Help("Sign-in attempts by outcome.")
                        .Register(*registry_);
    sign_in_success_ = &sign_in.Add({{"outcome", "success"}});
    sign_in_failure_ = &sign_in.Add({{"outcome", "failure"}});
    sign_in_throttled_ = &sign_in.Add({{"outcome", "throttled"}});

    // The information is in the labels; the constant 1 lets a query join version and commit onto
    // other series by multiplying.
    prometheus::BuildGauge()
        .Name("kelvora_build_info")
        .Help("The running build; the value is always 1.")
        .Register(*registry_)
        .Add({{"version", std::string(kBuildVersion)}, {"commit", std::string(kBuildCommit)}})
        .Set(1);
}

ServiceMetrics::~ServiceMetrics() = default;

void ServiceMetrics::Succeeded() { sign_in_success_->Increment(); }
void ServiceMetrics::Failed() { sign_in_failure_->Increment(); }
void ServiceMetrics::Throttled() { sign_in_throttled_->Increment(); }

void ServiceMetrics::WatchHttp(const HttpStats* stats) { live_->WatchHttp(stats); }
void ServiceMetrics::WatchPool(std::function<PoolStats()> pool) { live_->WatchPool(std::move(pool)); }

// Takes the lock and adds a series, so it belongs in start-up code; the caller keeps the pointer
// and records through it.
const ServiceMetrics::Series* ServiceMetrics::Resolve(std::string_view method, std::string_view pattern) {
    return requests_->Add(method, pattern);
}

namespace {
// Threads take shards in turn, so up to kShards recording threads share no counter.
std::size_t ShardOfThisThread() {
    static std::atomic<std::size_t> next{0};
    // A thread draws its number at its first record and keeps the shard for life. Thread number
    // kShards wraps round to shard 0; sharing costs contention but loses no counts, since the
    // additions are atomic.
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % ServiceMetrics::kShards;
    return shard;
}
}  // namespace

void ServiceMetrics::Series::Record(int status, std::chrono::steady_clock::duration took) const {
    Shard& shard = shards[ShardOfThisThread()];
    // 204 gives 2 - 1 = 1, the "2xx" class. A status outside 100 to 599, such as 0 when none was
    // set, is counted under "5xx".
    int index = status / 100 - 1;
    if (index < 0 || index > 4) index = 4;
    // A negative duration is raised to 0, because the cast to unsigned would turn it into a huge
    // value and spoil the sum.
    const auto ns = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
    // Finds the first bound that is not below the time, so bounds are inclusive, as Prometheus
    // defines them. 2 ms passes 0.5 ms and 1 ms and stops at 2.5 ms, index 2; anything over 30 s
    // ends in the extra bucket after the last bound.
    std::size_t bucket = 0;
    while (bucket < kBoundsNs.size() && ns > kBoundsNs[bucket]) ++bucket;
    // Relaxed order is enough, because nothing else is published through these counters. The three
    // additions are separate, so a scrape can fall between them.
    shard.by_class[static_cast<std::size_t>(index)].fetch_add(1, std::memory_order_relaxed);
    shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
    shard.sum_ns.fetch_add(ns, std::memory_order_relaxed);
}

HttpContext::Handler ServiceMetrics::ForRoute(std::string_view method, std::string_view pattern) {
    // A route with a method needs one series, resolved now so that requests do no lookup. The
    // handler times whatever c.Next() runs, so it has to stand ahead of the handlers it should
    // measure, and it reads the status after they return.
    if (!method.empty()) {
        const Series* series = Resolve(method, pattern);
        return [series](HttpContext& c) {
            const auto start = std::chrono::steady_clock::now();
            c.Next();
            series->Record(c.StatusCode(), std::chrono::steady_clock::now() - start);
        };
    }
    // An empty method stands for the unmatched chain. Its series are all resolved up front, so a
    // request only picks one by index and takes no lock. The array of pointers is copied into the
    // handler.
    std::array<const Series*, kUnmatchedMethods.size()> by_method{};
    for (std::size_t i = 0; i < kUnmatchedMethods.size(); ++i) by_method[i] = Resolve(kUnmatchedMethods[i], pattern);
    return [by_method](HttpContext& c) {
        const auto start = std::chrono::steady_clock::now();
        c.Next();
        // Stops before comparing the last entry, so an unknown method falls through to index 7,
        // "other": "TRACE" matches none of the first seven, while "GET" stops at 0.
        std::size_t i = 0;
        while (i + 1 < kUnmatchedMethods.size() && kUnmatchedMethods[i] != c.Method()) ++i;
        by_method[i]->Record(c.StatusCode(), std::chrono::steady_clock::now() - start);
    };
}

// Weak pointers leave ownership with this object: the exposer skips collectables that have
// expired. registry_ brings the sign-in counters and the build gauge, the other two the route
// series and the live readings.
std::vector<std::weak_ptr<prometheus::Collectable>> ServiceMetrics::Collectables() const {
    return {registry_, requests_, live_};
}

// ---- Listener ----

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address, const std::string& port,
                                                                const ServiceMetrics& metrics) {
    // from_chars takes no leading space or sign, and the end check refuses trailing text, so "
    // 80", "+80" and "80x" fail, as does 70000 by range. That also keeps civetweb's port suffixes
    // and lists out of the address. "0" passes and lets the system choose a port.
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return Fail("metrics listener: invalid port \"" + port + "\"");
    }
    // civetweb wants IPv6 addresses in brackets.
    const std::string host =
        address.find(':') != std::string::npos && !address.starts_with('[') ? "[" + address + "]" : address;
    // Created with new because make_unique could not call a constructor that is private to the
    // class.
    std::unique_ptr<MetricsListener> listener(new MetricsListener());
    try {
        // The constructor binds the port and throws when it cannot, for instance if the port is
        // taken; the catch turns that into an error for the caller. The second argument is the
        // number of server threads.
        listener->exposer_ = std::make_unique<prometheus::Exposer>(host + ":" + port, 2);
    } catch (const std::exception& e) {
        return Fail("metrics listener on " + host + ":" + port + ": " + e.what());
    }
    // The server already answers at this point, so a scrape arriving before the loop ends may see
    // only part of the families.
    for (const auto& collectable : metrics.Collectables()) listener->exposer_->RegisterCollectable(collectable);
    // Asks for the port actually bound, which differs from the requested one when that was 0.
    const auto ports = listener->exposer_->GetListeningPorts();
    listener->port_ = ports.empty() ? 0 : static_cast<unsigned short>(ports.front());
    return listener;
}

// Defined here, where prometheus::Exposer is a complete type. Destroying the exposer stops its
// server and frees the port.
MetricsListener::~MetricsListener() = default;

}  // namespace kelvora
