/*
 * Keeps sign-in failure counts in one table, signin_throttle, and derives back-offs from them. A
 * sign-in calls Check first, then RecordFailure if it fails or Reset if it succeeds; Purge is
 * housekeeping beside that path. The class holds no counters itself: the SQL does all the
 * arithmetic with the database's now(), so the clocks of the service instances play no part.
 * E-mail and address rows share the key column, so the two kinds of key must never be equal.
 */
#include "internal/repository/signin_throttle_repository.hpp"

namespace kelvora {

namespace {

// $1 e-mail key, $2 address key, $3 e-mail limit, $4 e-mail window (s), $5 longest back-off (s),
// $6 address limit, $7 address window (s). An e-mail row counts while failures are less than a window
// apart (measured from the end of the back-off); the back-off after n failures is 2^(n - limit) s.
constexpr std::string_view kCheck =
    "WITH addr AS ("
    " SELECT ceil(extract(epoch FROM first_failure_at + make_interval(secs => $7::float8) - now()))::bigint AS wait"
    " FROM signin_throttle WHERE key = $2::text AND $6::int > 0 AND failures >= $6::int"
    " AND now() < first_failure_at + make_interval(secs => $7::float8)"
    "), email AS ("
    " SELECT failures, blocked_until FROM signin_throttle WHERE key = $1::text"
    " AND now() < greatest(last_failure_at, blocked_until) + make_interval(secs => $4::float8)"
    "), claim AS ("
    " UPDATE signin_throttle SET blocked_until = now() + make_interval(secs =>"
    " least(power(2, least(failures + 1 - $3::int, 30)), $5::float8))"
    " WHERE key = $1::text AND $3::int > 0 AND failures >= $3::int AND blocked_until <= now()"
    " AND now() < greatest(last_failure_at, blocked_until) + make_interval(secs => $4::float8)"
    " AND NOT EXISTS (SELECT 1 FROM addr)"
    " RETURNING 1"
    ") SELECT (SELECT wait FROM addr) AS address_wait,"
    " (SELECT ceil(extract(epoch FROM blocked_until - now()))::bigint FROM email"
    " WHERE $3::int > 0 AND failures >= $3::int AND NOT EXISTS (SELECT 1 FROM claim)) AS email_wait,"
    " EXISTS (SELECT 1 FROM signin_throttle WHERE key = $1::text) AS email_row";

// Same parameters. Both upserts in one statement; each row is locked by its upsert, so concurrent
// failures on several instances all count.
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
    " now() + make_interval(secs => least(power(2, least(t.failures + 1 - $3::int, 30)), $5::float8)) END"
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

// Deleting the row clears count and back-off together, so the next failure starts again at 1. The
// address row is left as it was.
constexpr std::string_view kReset = "DELETE FROM signin_throttle WHERE key = $1";

// blocked_until is NULL on address rows and on e-mail rows still below the limit, hence the IS
// NULL branch. Testing both times keeps a row whose back-off ended recently even if its last
// failure is old.
constexpr std::string_view kPurge =
    "DELETE FROM signin_throttle WHERE last_failure_at < now() - make_interval(secs => $1::float8)"
    " AND (blocked_until IS NULL OR blocked_until < now() - make_interval(secs => $1::float8))";

// Reads column c of row 0, so the caller must have ruled out an empty result. SQL NULL becomes
// nullopt, which means no wait for that key.
std::optional<std::int64_t> OptionalInt(const Rows& rows, int c) {
    if (rows.IsNull(0, c)) return std::nullopt;
    auto v = rows.Get<std::int64_t>(0, c);
    if (!v) return std::nullopt;
    return *v;
}

// The order must match $1 to $7 in both statements. The SQL tests only the limits for being
// switched on, so a zero window has to be turned into a zero limit here: 5 failures with a window
// of 0 is sent as limit 0.
Params LimitParams(std::string_view email_key, std::string_view address_key, const SigninLimits& l) {
    return {Param(email_key),
            Param(address_key),
            Param(l.EmailOn() ? l.email_max_failures : 0),
            Param(l.email_window_seconds),
            Param(l.email_max_backoff_seconds),
            Param(l.AddressOn() ? l.address_max_failures : 0),
            Param(l.address_window_seconds)};
}

}  // namespace

// With limit 5, the fifth failure sets a back-off of 2^0 = 1 s. The first Check after it claims
// the attempt by setting 2^(5 + 1 - 5) = 2 s, and returns no email_wait. A blocked address
// prevents the claim, so email_wait can then be present yet zero or negative: test for presence,
// not for a positive value.
Result<SigninCheck> SigninThrottleRepositoryImpl::Check(const Context& ctx, std::string_view email_key,
                                                        std::string_view address_key,
                                                        const SigninLimits& limits) const {
    auto rows = db_.Exec(ctx, kCheck, LimitParams(email_key, address_key, limits));
    if (!rows) return Fail(rows.error());
    // The outer SELECT has no FROM clause and so yields one row even for unknown keys. An empty
    // result is therefore an error, not a free pass.
    if (rows->empty()) return Fail(Error::Internal("signin throttle check returned no row"));
    SigninCheck out;
    out.address_wait = OptionalInt(*rows, 0);
    out.email_wait = OptionalInt(*rows, 1);
    // EXISTS is never NULL, so this is read directly. It ignores limits and windows, so an expired
    // row still gives true.
    auto has_row = rows->Get<bool>(0, 2);
    if (!has_row) return Fail(has_row.error());
    out.email_has_failures = *has_row;
    return out;
}

// The counts the statement returns are dropped; only success matters to the caller. A throttle
// that is off writes no row, and with both off the call still succeeds.
Status SigninThrottleRepositoryImpl::RecordFailure(const Context& ctx, std::string_view email_key,
                                                   std::string_view address_key, const SigninLimits& limits) const {
    auto rows = db_.Exec(ctx, kRecordFailure, LimitParams(email_key, address_key, limits));
    if (!rows) return Fail(rows.error());
    return {};
}

// Succeeds as well when the key has no row, so callers need not look first.
Status SigninThrottleRepositoryImpl::Reset(const Context& ctx, std::string_view email_key) const {
    auto rows = db_.Exec(ctx, kReset, {Param(email_key)});
    if (!rows) return Fail(rows.error());
    return {};
}

// older_than_seconds should be at least as long as both windows; a smaller value deletes rows that
// still count. With windows of 900 s, passing 900 removes only expired rows.
Status SigninThrottleRepositoryImpl::Purge(const Context& ctx, int older_than_seconds) const {
    auto rows = db_.Exec(ctx, kPurge, {Param(older_than_seconds)});
    if (!rows) return Fail(rows.error());
    return {};
}

}  // namespace kelvora
