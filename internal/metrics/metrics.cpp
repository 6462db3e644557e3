#include "internal/metrics/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <charconv>
#include <exception>

#include "internal/app/http_stats.hpp"
#include "internal/db/database.hpp"
#include "internal/metrics/build_info.hpp"

namespace kelvora {

namespace {

// Seconds; the upper ones cover the 30 s statement limit.
constexpr std::array<double, 15> kLatencyBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                    0.25,   0.5,   1,      2.5,   5,    10,    30};
constexpr std::array<const char*, 5> kStatusClasses = {"1xx", "2xx", "3xx", "4xx", "5xx"};
// Methods the unmatched chain is recorded under; anything else is "other", so a client cannot grow the
// label set.
constexpr std::array<std::string_view, 8> kUnmatchedMethods = {"GET",    "HEAD",  "POST",    "PUT",
                                                               "DELETE", "PATCH", "OPTIONS", "other"};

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
    void WatchHttp(const HttpStats* stats) {
        std::lock_guard lock(mu_);
        http_ = stats;
    }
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
            out.push_back(Family("kelvora_http_draining", "1 while the server drains before it stops.",
                                 MetricType::Gauge, s.draining.load(std::memory_order_relaxed) ? 1 : 0));
        }
        if (pool_) {
            const PoolStats p = pool_();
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

ServiceMetrics::ServiceMetrics()
    : registry_(std::make_shared<prometheus::Registry>()), live_(std::make_shared<Live>()) {
    auto& sign_in = prometheus::BuildCounter()
                        .Name("kelvora_sign_in_attempts_total")
                        .Help("Sign-in attempts by outcome.")
                        .Register(*registry_);
    sign_in_success_ = &sign_in.Add({{"outcome", "success"}});
    sign_in_failure_ = &sign_in.Add({{"outcome", "failure"}});
    sign_in_throttled_ = &sign_in.Add({{"outcome", "throttled"}});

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

std::vector<std::weak_ptr<prometheus::Collectable>> ServiceMetrics::Collectables() const { return {registry_, live_}; }

const ServiceMetrics::Series* ServiceMetrics::Resolve(std::string_view method, std::string_view pattern) {
    std::lock_guard lock(mu_);
    auto& requests = prometheus::BuildCounter()
                         .Name("kelvora_http_requests_total")
                         .Help("Requests answered by the route table, by route pattern, method and status class.")
                         .Register(*registry_);
    auto& latency = prometheus::BuildHistogram()
                        .Name("kelvora_http_request_duration_seconds")
                        .Help("Time from routing to the complete answer, by route pattern and method.")
                        .Register(*registry_);
    Series& series = series_.emplace_back();
    const std::string route(pattern), verb(method);
    for (std::size_t i = 0; i < kStatusClasses.size(); ++i) {
        series.by_class[i] = &requests.Add({{"route", route}, {"method", verb}, {"status_class", kStatusClasses[i]}});
    }
    series.latency =
        &latency.Add({{"route", route}, {"method", verb}},
                     prometheus::Histogram::BucketBoundaries(kLatencyBuckets.begin(), kLatencyBuckets.end()));
    return &series;
}

void ServiceMetrics::Series::Record(int status, std::chrono::steady_clock::duration took) const {
    int index = status / 100 - 1;
    if (index < 0 || index > 4) index = 4;
    by_class[static_cast<std::size_t>(index)]->Increment();
    latency->Observe(std::chrono::duration<double>(took).count());
}

HttpContext::Handler ServiceMetrics::ForRoute(std::string_view method, std::string_view pattern) {
    if (!method.empty()) {
        const Series* series = Resolve(method, pattern);
        return [series](HttpContext& c) {
            const auto start = std::chrono::steady_clock::now();
            c.Next();
            series->Record(c.StatusCode(), std::chrono::steady_clock::now() - start);
        };
    }
    std::array<const Series*, kUnmatchedMethods.size()> by_method{};
    for (std::size_t i = 0; i < kUnmatchedMethods.size(); ++i) by_method[i] = Resolve(kUnmatchedMethods[i], pattern);
    return [by_method](HttpContext& c) {
        const auto start = std::chrono::steady_clock::now();
        c.Next();
        std::size_t i = 0;
        while (i + 1 < kUnmatchedMethods.size() && kUnmatchedMethods[i] != c.Method()) ++i;
        by_method[i]->Record(c.StatusCode(), std::chrono::steady_clock::now() - start);
    };
}

// ---- Listener ----

Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(const std::string& address, const std::string& port,
                                                                const ServiceMetrics& metrics) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
        return Fail("metrics listener: invalid port \"" + port + "\"");
    }
    // civetweb wants IPv6 addresses in brackets.
    const std::string host =
        address.find(':') != std::string::npos && !address.starts_with('[') ? "[" + address + "]" : address;
    std::unique_ptr<MetricsListener> listener(new MetricsListener());
    try {
        listener->exposer_ = std::make_unique<prometheus::Exposer>(host + ":" + port, 2);
    } catch (const std::exception& e) {
        return Fail("metrics listener on " + host + ":" + port + ": " + e.what());
    }
    for (const auto& collectable : metrics.Collectables()) listener->exposer_->RegisterCollectable(collectable);
    const auto ports = listener->exposer_->GetListeningPorts();
    listener->port_ = ports.empty() ? 0 : static_cast<unsigned short>(ports.front());
    return listener;
}

MetricsListener::~MetricsListener() = default;

}  // namespace kelvora
