#include "internal/repository/signin_throttle_repository.hpp"

namespace kelvora {

namespace {

// Reservations are kept on the e-mail row as {"attempt id": expiry in epoch seconds}; one whose outcome
// never came stops counting at its expiry. An e-mail row counts its failures while they are less than a
// window apart (measured from the end of the back-off); the back-off after n failures is 2^(n - limit) s.

// $1 e-mail key, $2 address key, $3 e-mail limit, $4 e-mail window (s), $5 longest back-off (s),
// $6 address limit, $7 address window (s), $8 attempt id, $9 checks that may run at once, $10 lease (s).
// The upsert locks the e-mail row and re-reads it when a concurrent statement changed it first, so the
// failures and the reservations it counts are those of the latest row on every instance.
constexpr std::string_view kCheck =
    "WITH addr AS ("
    " SELECT ceil(extract(epoch FROM first_failure_at + make_interval(secs => $7::float8) - now()))::bigint AS wait"
    " FROM signin_throttle WHERE key = $2::text AND $6::int > 0 AND failures >= $6::int"
    " AND now() < first_failure_at + make_interval(secs => $7::float8)"
    "), reserve AS ("
    " INSERT INTO signin_throttle AS t (key, failures, first_failure_at, last_failure_at, attempts)"
    " SELECT $1::text, 0, now(), now(), jsonb_build_object($8::text, extract(epoch FROM now()) + $10::float8)"
    " WHERE $3::int > 0 AND NOT EXISTS (SELECT 1 FROM addr)"
    " ON CONFLICT (key) DO UPDATE SET"
    " attempts = (SELECT coalesce(jsonb_object_agg(e.key, e.value), '{}'::jsonb) FROM jsonb_each(t.attempts) e"
    " WHERE e.value::float8 > extract(epoch FROM now())) || EXCLUDED.attempts,"
    " blocked_until = CASE WHEN now() < greatest(t.last_failure_at, t.blocked_until) + make_interval(secs => "
    "$4::float8)"
    " AND t.failures >= $3::int"
    " THEN now() + make_interval(secs => least(power(2, least(t.failures + 1 - $3::int, 30)), $5::float8))"
    " ELSE t.blocked_until END"
    " WHERE CASE WHEN now() < greatest(t.last_failure_at, t.blocked_until) + make_interval(secs => $4::float8)"
    " AND t.failures >= $3::int"
    // Back-off: one check once it has run out, none while another is in flight.
    " THEN coalesce(t.blocked_until <= now(), true)"
    " AND NOT EXISTS (SELECT 1 FROM jsonb_each(t.attempts) e WHERE e.value::float8 > extract(epoch FROM now()))"
    // Under the limit: failures plus checks in flight stay below it.
    " ELSE (SELECT count(*) FROM jsonb_each(t.attempts) e WHERE e.value::float8 > extract(epoch FROM now()))"
    " + CASE WHEN now() < greatest(t.last_failure_at, t.blocked_until) + make_interval(secs => $4::float8)"
    " THEN t.failures ELSE 0 END < $3::int"
    " AND (SELECT count(*) FROM jsonb_each(t.attempts) e WHERE e.value::float8 > extract(epoch FROM now()))"
    " < $9::int END"
    " RETURNING 1"
    ") SELECT (SELECT wait FROM addr) AS address_wait,"
    " CASE WHEN $3::int > 0 AND NOT EXISTS (SELECT 1 FROM addr) AND NOT EXISTS (SELECT 1 FROM reserve) THEN"
    " coalesce((SELECT ceil(extract(epoch FROM t.blocked_until - now()))::bigint FROM signin_throttle t"
    " WHERE t.key = $1::text AND t.failures >= $3::int AND t.blocked_until > now()"
    " AND now() < greatest(t.last_failure_at, t.blocked_until) + make_interval(secs => $4::float8)), 1)"
    " END AS email_wait,"
    " EXISTS (SELECT 1 FROM reserve) AS reserved";

// $1 to $7 as above, $8 attempt id. Both upserts in one statement; each row is locked by its upsert, so
// concurrent failures on several instances all count.
constexpr std::string_view kRecordFailure =
    "WITH email AS ("
    " INSERT INTO signin_throttle AS t (key, failures, first_failure_at, last_failure_at, blocked_until)"
    " SELECT $1::text, 1, now(), now(),"
    " CASE WHEN 1 >= $3::int THEN now() + make_interval(secs => least(power(2, 1 - $3::int), $5::float8)) END"
    " WHERE $3::int > 0"
    " ON CONFLICT (key) DO UPDATE SET"
    " failures = CASE WHEN now() >= greatest(t.last_failure_at, t.blocked_until) + make_interval(secs => $4::float8)"
    " THEN 1 ELSE t.failures + 1 END,"
    " first_failure_at = CASE WHEN now() >= greatest(t.last_failure_at, t.blocked_until)"
    " + make_interval(secs => $4::float8) THEN now() ELSE t.first_failure_at END,"
    " last_failure_at = now(),"
    " blocked_until = CASE WHEN now() >= greatest(t.last_failure_at, t.blocked_until)"
    " + make_interval(secs => $4::float8) THEN"
    " CASE WHEN 1 >= $3::int THEN now() + make_interval(secs => least(power(2, 1 - $3::int), $5::float8)) END"
    " WHEN t.failures + 1 >= $3::int THEN"
    " now() + make_interval(secs => least(power(2, least(t.failures + 1 - $3::int, 30)), $5::float8)) END,"
    " attempts = (SELECT coalesce(jsonb_object_agg(e.key, e.value), '{}'::jsonb) FROM jsonb_each(t.attempts) e"
    " WHERE e.value::float8 > extract(epoch FROM now()) AND e.key <> $8::text)"
    " RETURNING failures"
    "), addr AS ("
    " INSERT INTO signin_throttle AS t (key, failures, first_failure_at, last_failure_at)"
    " SELECT $2::text, 1, now(), now() WHERE $6::int > 0"
    " ON CONFLICT (key) DO UPDATE SET"
    " failures = CASE WHEN now() >= t.first_failure_at + make_interval(secs => $7::float8)"
    " THEN 1 ELSE t.failures + 1 END,"
    " first_failure_at = CASE WHEN now() >= t.first_failure_at + make_interval(secs => $7::float8)"
    " THEN now() ELSE t.first_failure_at END,"
    " last_failure_at = now()"
    " RETURNING failures"
    ") SELECT (SELECT failures FROM email), (SELECT failures FROM addr)";

// $1 e-mail key, $2 attempt id. The row goes when no other check is in flight on it.
constexpr std::string_view kReset =
    "WITH gone AS ("
    " DELETE FROM signin_throttle t WHERE t.key = $1::text AND NOT EXISTS (SELECT 1 FROM jsonb_each(t.attempts) e"
    " WHERE e.value::float8 > extract(epoch FROM now()) AND e.key <> $2::text)"
    " RETURNING 1"
    ") UPDATE signin_throttle t SET failures = 0, blocked_until = NULL,"
    " attempts = (SELECT coalesce(jsonb_object_agg(e.key, e.value), '{}'::jsonb) FROM jsonb_each(t.attempts) e"
    " WHERE e.value::float8 > extract(epoch FROM now()) AND e.key <> $2::text)"
    " WHERE t.key = $1::text AND NOT EXISTS (SELECT 1 FROM gone)";

// $1 e-mail key, $2 attempt id.
constexpr std::string_view kRelease =
    "UPDATE signin_throttle t SET"
    " attempts = (SELECT coalesce(jsonb_object_agg(e.key, e.value), '{}'::jsonb) FROM jsonb_each(t.attempts) e"
    " WHERE e.value::float8 > extract(epoch FROM now()) AND e.key <> $2::text)"
    " WHERE t.key = $1::text AND t.attempts ? $2::text";

constexpr std::string_view kPurge =
    "DELETE FROM signin_throttle t WHERE t.last_failure_at < now() - make_interval(secs => $1::float8)"
    " AND (t.blocked_until IS NULL OR t.blocked_until < now() - make_interval(secs => $1::float8))"
    " AND NOT EXISTS (SELECT 1 FROM jsonb_each(t.attempts) e WHERE e.value::float8 > extract(epoch FROM now()))";

// Reads column c of row 0, so the caller must have ruled out an empty result. SQL NULL becomes
// nullopt, which means no wait for that key.
std::optional<std::int64_t> OptionalInt(const Rows& rows, int c) {
    if (rows.IsNull(0, c)) return std::nullopt;
    auto v = rows.Get<std::int64_t>(0, c);
    if (!v) return std::nullopt;
    return *v;
}

// $1 to $8 of the check and the failure.
Params LimitParams(const SigninAttempt& a, const SigninLimits& l) {
    const bool address = l.AddressOn() && !a.address_key.empty();
    return {Param(a.email_key),
            Param(a.address_key),
            Param(l.EmailOn() ? l.email_max_failures : 0),
            Param(l.email_window_seconds),
            Param(l.email_max_backoff_seconds),
            Param(address ? l.address_max_failures : 0),
            Param(l.address_window_seconds),
            Param(a.id)};
}

Status Done(const Result<Rows>& rows) {
    if (!rows) return Fail(rows.error());
    return {};
}

}  // namespace

Result<SigninCheck> SigninThrottleRepositoryImpl::Check(const Context& ctx, const SigninAttempt& attempt,
                                                        const SigninLimits& limits) const {
    Params params = LimitParams(attempt, limits);
    params.push_back(Param(attempt.max_in_flight));
    params.push_back(Param(limits.attempt_lease_seconds));
    auto rows = db_.Exec(ctx, kCheck, params);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::Internal("signin throttle check returned no row"));
    SigninCheck out;
    out.address_wait = OptionalInt(*rows, 0);
    out.email_wait = OptionalInt(*rows, 1);
    auto reserved = rows->Get<bool>(0, 2);
    if (!reserved) return Fail(reserved.error());
    out.reserved = *reserved;
    return out;
}

Status SigninThrottleRepositoryImpl::RecordFailure(const Context& ctx, const SigninAttempt& attempt,
                                                   const SigninLimits& limits) const {
    return Done(db_.Exec(ctx, kRecordFailure, LimitParams(attempt, limits)));
}

Status SigninThrottleRepositoryImpl::Reset(const Context& ctx, const SigninAttempt& attempt) const {
    return Done(db_.Exec(ctx, kReset, {Param(attempt.email_key), Param(attempt.id)}));
}

Status SigninThrottleRepositoryImpl::Release(const Context& ctx, const SigninAttempt& attempt) const {
    return Done(db_.Exec(ctx, kRelease, {Param(attempt.email_key), Param(attempt.id)}));
}

Status SigninThrottleRepositoryImpl::Purge(const Context& ctx, int older_than_seconds) const {
    return Done(db_.Exec(ctx, kPurge, {Param(older_than_seconds)}));
}

}  // namespace kelvora
