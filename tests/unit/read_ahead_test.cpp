#include "internal/appcontext/read_ahead.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kelvora {
namespace {

struct Kept final : ReadAhead::Outcome {};

// One request of a route: whether its look-up sent a read ahead, and whether the handler's first read,
// `sql` with one parameter, took its outcome.
struct Served {
    bool sent = false;
    bool taken = false;
};
Served Request(ReadAheadPlan& plan, const std::string& sql, const std::string& param) {
    ReadAhead ahead(plan);
    const bool sent = ahead.Planned() != nullptr;
    ahead.Lead(sent ? std::make_unique<Kept>() : nullptr);
    return {sent, ahead.Follow(sql, {param}) != nullptr};
}

// A route whose first read has the request's own parameters wastes a read ahead on few requests; once its
// read settles, every request takes one again after at most the longest pause.
TEST(ReadAheadTest, AChangingFirstReadIsSentRarelyAndASettledOneEveryTime) {
    ReadAheadPlan plan;
    int sent = 0;
    for (int i = 0; i < 300; ++i) {
        const Served s = Request(plan, "SELECT * FROM letters WHERE id = $1", std::to_string(i));
        EXPECT_FALSE(s.taken) << i;
        sent += s.sent ? 1 : 0;
    }
    EXPECT_LE(sent, 10);
    int first_taken = -1;
    for (int i = 0; i < 100; ++i) {
        const Served s = Request(plan, "SELECT * FROM labels", "x");
        if (first_taken < 0 && s.taken) first_taken = i;
        if (first_taken >= 0) {
            EXPECT_TRUE(s.taken) << i;
        }
    }
    EXPECT_GE(first_taken, 0);
    EXPECT_LE(first_taken, 64);
}

}  // namespace
}  // namespace kelvora
