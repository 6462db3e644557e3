/*
 * Lets a route's requests learn which read the handler starts with and send it early. Planned asks
 * the plan shared by the route for a candidate, Lead stores the outcome, and Follow or Pass closes
 * the request and reports a hit or a miss back. The state only moves forward, so a call out of
 * order does nothing.
 */
#include "internal/appcontext/read_ahead.hpp"

#include <algorithm>
#include <utility>

namespace kelvora {

namespace {
constexpr unsigned kMaxBackoff = 6;
struct ReadAheadKey {};
}  // namespace

ReadAheadPlan::Candidate ReadAheadPlan::Next() {
    std::lock_guard lock(mu_);
    if (skips_ > 0) {
        // The read is returned even when it is not sent, so Follow can still compare against it.
        --skips_;
        return {read_, false};
    }
    return {read_, read_ != nullptr};
}

void ReadAheadPlan::Hit() {
    std::lock_guard lock(mu_);
    misses_ = 0;
    skips_ = 0;
}

void ReadAheadPlan::Miss(std::shared_ptr<const PlannedRead> actual) {
    std::lock_guard lock(mu_);
    read_ = std::move(actual);
    misses_ = std::min(misses_ + 1, kMaxBackoff);
    skips_ = (1u << misses_) - 1;
}

const PlannedRead* ReadAhead::Planned() {
    if (state_ != State::kLead) return nullptr;
    candidate_ = plan_.Next();
    // candidate_ shares ownership, so this pointer stays valid when another request's Miss
    // replaces the plan's read.
    return candidate_.send ? candidate_.read.get() : nullptr;
}

void ReadAhead::Lead(std::unique_ptr<Outcome> outcome) {
    if (state_ != State::kLead) return;
    state_ = State::kFollow;
    outcome_ = std::move(outcome);
}

std::unique_ptr<ReadAhead::Outcome> ReadAhead::Follow(std::string_view sql,
                                                      const std::vector<std::optional<std::string>>& params) {
    if (state_ != State::kFollow) return nullptr;
    state_ = State::kDone;
    std::unique_ptr<Outcome> outcome = std::move(outcome_);
    const PlannedRead* known = candidate_.read.get();
    if (known != nullptr && known->sql == sql && known->params == params) {
        // A match during a skipped turn counts too: it clears the backoff, and the next request
        // sends again.
        plan_.Hit();
        return candidate_.send ? std::move(outcome) : nullptr;
    }
    plan_.Miss(std::make_shared<const PlannedRead>(PlannedRead{std::string(sql), params}));
    return nullptr;
}

void ReadAhead::Pass() {
    if (state_ != State::kFollow) return;
    state_ = State::kDone;
    outcome_.reset();
    plan_.Miss(nullptr);
}

Context WithReadAhead(const Context& ctx, std::shared_ptr<ReadAhead> ahead) {
    return ctx.With<ReadAheadKey>(std::move(ahead));
}

ReadAhead* FindReadAhead(const Context& ctx) {
    const auto* ahead = ctx.Find<ReadAheadKey, std::shared_ptr<ReadAhead>>();
    return ahead != nullptr ? ahead->get() : nullptr;
}

}  // namespace kelvora
