/*
 * Backs the webhook delivery queue with two tables: one row per delivery, which carries its status
 * and claim, and one row per settled attempt. Claim takes a due row and turns its two ids into the
 * job's key; Finish and Release parse that key back to find the row. Both write only while
 * claimed_by still names the owner, so an outcome that arrives after another worker took over
 * changes nothing. ListAttempts and Requeue stand outside this cycle and don't look at claims.
 */
#include "internal/repository/webhook_delivery_repository.hpp"

#include <charconv>

#include "internal/repository/job_bookkeeping.hpp"

namespace kelvora {

namespace {

// The due row with the earliest attempt, skipping rows another claim is taking; the claim commits with
// the statement, so the sending holds no lock.
constexpr std::string_view kClaim =
    "UPDATE webhook_deliveries d SET claimed_by = $1, claimed_until = $3, attempts = d.attempts + 1 "
    "FROM (SELECT webhook_id, event_id FROM webhook_deliveries WHERE status = 'pending' AND next_attempt_at <= $2 "
    "AND (claimed_until IS NULL OR claimed_until <= $2) ORDER BY next_attempt_at LIMIT 1 FOR UPDATE SKIP LOCKED) due "
    "WHERE d.webhook_id = due.webhook_id AND d.event_id = due.event_id "
    "RETURNING d.webhook_id, d.event_id, d.attempts, d.created_at";

// Settling and logging are one statement, so a delivery can't be settled without its attempt row.
// When the owner no longer holds the claim, the UPDATE returns nothing, the INSERT selects from an
// empty d, and no row comes back. A null $5 keeps the delivery's next_attempt_at but is logged as
// null. The claim's end isn't tested: a late owner can still settle if nobody else has claimed the
// row.
constexpr std::string_view kFinish =
    "WITH d AS (UPDATE webhook_deliveries SET status = $4, next_attempt_at = COALESCE($5, next_attempt_at), "
    "claimed_by = NULL, claimed_until = NULL WHERE webhook_id = $1 AND event_id = $2 AND claimed_by = $3 "
    "RETURNING webhook_id, event_id, attempts) "
    "INSERT INTO webhook_delivery_attempts (webhook_id, event_id, attempt, attempted_at, status_code, error, "
    "next_attempt_at) SELECT webhook_id, event_id, attempts, $6, $7, $8, $5 FROM d RETURNING attempt";

// Takes back the increment the claim made: attempts 2 becomes 3 on claim and 2 again here, so a
// job handed back without an outcome uses up no attempt number. next_attempt_at stays as it was,
// so the row is due again at once.
constexpr std::string_view kRelease =
    "UPDATE webhook_deliveries SET claimed_by = NULL, claimed_until = NULL, attempts = attempts - 1 "
    "WHERE webhook_id = $1 AND event_id = $2 AND claimed_by = $3";

// Event id and attempt break ties between equal times, which gives LIMIT a definite place to cut.
constexpr std::string_view kListAttempts =
    "SELECT event_id, attempt, attempted_at, status_code, error, next_attempt_at FROM webhook_delivery_attempts "
    "WHERE webhook_id = $1 ORDER BY attempted_at DESC, event_id DESC, attempt DESC LIMIT $2";

// A delivery that is being sent keeps its claim; the worker's outcome then settles it as usual.
constexpr std::string_view kRequeue =
    "UPDATE webhook_deliveries SET status = 'pending', next_attempt_at = $3, created_at = $3 "
    "WHERE webhook_id = $1 AND event_id = $2";

std::string_view StateText(JobState state) {
    switch (state) {
        case JobState::kDone:
            return delivery_status::kDelivered;
        case JobState::kFailed:
            return delivery_status::kFailed;
        case JobState::kPending:
            break;
    }
    // Stored as pending, the row can be picked up by kClaim again once its next attempt is due.
    return delivery_status::kPending;
}

}  // namespace

std::string DeliveryKey(const Uuid& webhook_id, std::int64_t event_id) {
    return UuidText(webhook_id) + "/" + std::to_string(event_id);
}

Result<std::pair<Uuid, std::int64_t>> ParseDeliveryKey(std::string_view key) {
    const auto slash = key.find('/');
    if (slash == std::string_view::npos) return Fail(Error::Internal("invalid delivery key"));
    auto id = ParseUuid(key.substr(0, slash));
    if (!id) return Fail(Error::Internal("invalid delivery key"));
    std::int64_t event_id = 0;
    const std::string_view number = key.substr(slash + 1);
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), event_id);
    // from_chars stops at the first character that isn't part of the number, so the end check is
    // what rejects "42x"; an empty or overflowing number shows up in ec.
    if (ec != std::errc() || end != number.data() + number.size()) {
        return Fail(Error::Internal("invalid delivery key"));
    }
    return std::pair<Uuid, std::int64_t>(*id, event_id);
}

Result<std::optional<Job>> WebhookDeliveryRepositoryImpl::Claim(const Context& ctx, std::string_view owner,
                                                                const Time& now, const Time& claimed_until) const {
    auto rows = ExecJobBookkeeping(ctx, db_, kClaim, {Param(owner), Param(now), Param(claimed_until)});
    if (!rows) return Fail(rows.error());
    // Nothing due is a success with an empty optional, not an error.
    if (rows->empty()) return std::optional<Job>();
    Uuid webhook_id{};
    std::int64_t event_id = 0;
    Job job;
    if (auto s = ReadValue(rows->Raw(0, 0), webhook_id); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 1), event_id); !s) return Fail(s.error());
    // The count already includes this claim: a row with attempts 0 yields Attempt 1.
    if (auto s = ReadValue(rows->Raw(0, 2), job.Attempt); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 3), job.CreatedAt); !s) return Fail(s.error());
    job.Key = DeliveryKey(webhook_id, event_id);
    return std::optional<Job>(std::move(job));
}

Result<bool> WebhookDeliveryRepositoryImpl::Finish(const Context& ctx, const Job& job, std::string_view owner,
                                                   const JobResult& result) const {
    auto key = ParseDeliveryKey(job.Key);
    if (!key) return Fail(key.error());
    std::optional<std::string> error;
    // An empty text is stored as NULL rather than as an empty string.
    if (!result.Error.empty()) error = result.Error;
    auto rows =
        ExecJobBookkeeping(ctx, db_, kFinish,
                           {Param(key->first), Param(key->second), Param(owner), Param(StateText(result.State)),
                            Param(result.NextAttemptAt), Param(job.ClaimedAt), Param(result.Code), Param(error)});
    if (!rows) return Fail(rows.error());
    // A returned row means the outcome was stored; false tells the caller that the claim had
    // passed on or the delivery was gone.
    return !rows->empty();
}

Status WebhookDeliveryRepositoryImpl::Release(const Context& ctx, const Job& job, std::string_view owner) const {
    auto key = ParseDeliveryKey(job.Key);
    if (!key) return Fail(key.error());
    auto rows = ExecJobBookkeeping(ctx, db_, kRelease, {Param(key->first), Param(key->second), Param(owner)});
    // Matching no row also counts as success: a claim that now belongs to another owner is left
    // alone.
    if (!rows) return Fail(rows.error());
    return {};
}

Result<std::vector<WebhookDeliveryAttempt>> WebhookDeliveryRepositoryImpl::ListAttempts(const Context& ctx,
                                                                                        const Uuid& webhook_id,
                                                                                        std::int64_t limit) const {
    auto rows = db_.Read(ctx, kListAttempts, {Param(webhook_id), Param(limit)});
    if (!rows) return Fail(rows.error());
    std::vector<WebhookDeliveryAttempt> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        WebhookDeliveryAttempt a;
        if (auto s = ReadValue(rows->Raw(r, 0), a.EventID); !s) return Fail(s.error());
        if (auto s = ReadValue(rows->Raw(r, 1), a.Attempt); !s) return Fail(s.error());
        if (auto s = ReadValue(rows->Raw(r, 2), a.AttemptedAt); !s) return Fail(s.error());
        if (auto s = ReadValue(rows->Raw(r, 3), a.StatusCode); !s) return Fail(s.error());
        if (auto s = ReadValue(rows->Raw(r, 4), a.Error); !s) return Fail(s.error());
        if (auto s = ReadValue(rows->Raw(r, 5), a.NextAttemptAt); !s) return Fail(s.error());
        out.push_back(std::move(a));
    }
    return out;
}

Status WebhookDeliveryRepositoryImpl::Requeue(const Context& ctx, const Uuid& webhook_id, std::int64_t event_id,
                                              const Time& now) const {
    // The attempts count isn't reset: a delivery requeued after attempt 5 goes on with 6, so its
    // log keeps counting upwards.
    auto rows = db_.Exec(ctx, kRequeue, {Param(webhook_id), Param(event_id), Param(now)});
    if (!rows) return Fail(rows.error());
    if (rows->affected() == 0) return Fail(Error::NotFound());
    return {};
}

}  // namespace kelvora
