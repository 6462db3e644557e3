/*
 * Checks that each recorded request adds one to a single status class and a single latency bucket,
 * and its duration to the sum. Counts are spread over shards, so they are added up before being
 * compared.
 */
#include "internal/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace kelvora;
using namespace std::chrono_literals;

namespace {

struct Totals {
    std::array<std::uint64_t, 5> by_class{};
    // One slot more than there are bounds, for durations above the last.
    std::array<std::uint64_t, ServiceMetrics::kBuckets + 1> buckets{};
    std::uint64_t sum_ns = 0;
};

Totals Sum(const ServiceMetrics::Series& s) {
    Totals t;
    for (const auto& shard : s.shards) {
        for (std::size_t i = 0; i < t.by_class.size(); ++i) t.by_class[i] += shard.by_class[i].load();
        for (std::size_t i = 0; i < t.buckets.size(); ++i) t.buckets[i] += shard.buckets[i].load();
        t.sum_ns += shard.sum_ns.load();
    }
    return t;
}

}  // namespace

TEST(RequestMetrics, AnswersFallIntoTheirStatusClassAndLatencyBucket) {
    struct Case {
        int status;
        std::chrono::nanoseconds took;
        std::size_t status_class;  // index: 0 = 1xx
        std::size_t bucket;        // index into the bounds, kBuckets = +Inf
    };
    // Bounds are inclusive: 500us stays in bucket 0 and one nanosecond more goes to bucket 1.
    // Statuses outside the known classes, 0 and 700, count as 5xx.
    for (const Case& c : std::vector<Case>{
             {200, 0ns, 1, 0},
             {204, 500us, 1, 0},  // a bound belongs to its bucket (le)
             {301, 500001ns, 2, 1},
             {101, 1ms, 0, 1},
             {404, 30s, 3, ServiceMetrics::kBuckets - 1},
             {503, 31s, 4, ServiceMetrics::kBuckets},
             {0, 2ms, 4, 2},  // no status written counts as a failure
             {700, 2ms, 4, 2},
             {200, -1ms, 1, 0},  // a clock step back is no negative time
         }) {
        // A new series for each case, so every other counter must be zero.
        ServiceMetrics::Series series;
        series.Record(c.status, c.took);
        const Totals t = Sum(series);
        for (std::size_t i = 0; i < t.by_class.size(); ++i) {
            EXPECT_EQ(t.by_class[i], i == c.status_class ? 1u : 0u) << c.status << " class " << i;
        }
        for (std::size_t i = 0; i < t.buckets.size(); ++i) {
            EXPECT_EQ(t.buckets[i], i == c.bucket ? 1u : 0u) << c.took.count() << " ns, bucket " << i;
        }
        // A negative duration adds 0; cast unchecked, -1ms would become a huge unsigned number.
        EXPECT_EQ(t.sum_ns, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.took.count())));
    }
}
