/*
 * Admits password checks against stored limits and later settles what was admitted. Admit and
 * AdmitAccountCheck each build a SigninAttempt and hand it to Reserve, which returns either a
 * refusal with a wait or an Admission. The caller passes that Admission back once the check has
 * ended, through RecordFailure, RecordSuccess or Release. Counters live in the repository; the
 * process itself keeps just the time of the next purge.
 */
#include "internal/processor/signin_throttle.hpp"

#include <algorithm>

#include "internal/util/client_address.hpp"
#include "internal/util/digest.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

namespace {

// A wait of zero or less becomes one second, so a refusal does not invite an immediate retry.
Error Throttled(std::string_view text, std::int64_t wait) {
    return Error::Throttled(std::string(text), std::max<std::int64_t>(wait, 1));
}

std::int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Status Unavailable(const Status& s) {
    if (!s) return Fail(Error::Unavailable(s.error().message()));
    return {};
}

}  // namespace

std::string SigninEmailKey(std::string_view email) { return "email:" + Sha256Hex(email); }
std::string SigninAddressKey(std::string_view client_address) { return "addr:" + ThrottleAddressUnit(client_address); }

Result<SigninThrottle::Admission> SigninThrottleImpl::Reserve(const Context& ctx, SigninAttempt attempt,
                                                              std::string_view refusal) {
    Admission admission{std::move(attempt), false};
    // With both limits off the repository is not touched and reserved stays false, which turns
    // RecordSuccess and Release into no-ops.
    if (!On()) return admission;
    auto check = repository_.Check(ctx, admission.attempt, limits_);
    if (!check) return Fail(Error::Unavailable(check.error().message()));
    if (check->address_wait) return Fail(Throttled(refusal, *check->address_wait));
    if (check->email_wait) return Fail(Throttled(refusal, *check->email_wait));
    admission.reserved = check->reserved;
    return admission;
}

Result<SigninThrottle::Admission> SigninThrottleImpl::Admit(const Context& ctx, std::string_view email,
                                                            std::string_view client_address) {
    return Reserve(ctx,
                   SigninAttempt{SigninEmailKey(email), SigninAddressKey(client_address), UuidText(NewUuid()),
                                 limits_.email_max_failures},
                   kTooManySignins);
}

Result<SigninThrottle::Admission> SigninThrottleImpl::AdmitAccountCheck(const Context& ctx, std::string_view email) {
    // The address key stays empty, and the last field is 1 where Admit passes email_max_failures.
    return Reserve(ctx, SigninAttempt{SigninEmailKey(email), {}, UuidText(NewUuid()), 1}, kTooManyPasswordChecks);
}

Status SigninThrottleImpl::RecordFailure(const Context& ctx, const Admission& admission) {
    // This asks On() rather than reserved, so a failure is also passed on when the admission holds
    // no reservation.
    if (!On()) return {};
    if (Status s = Unavailable(repository_.RecordFailure(ctx, admission.attempt, limits_)); !s) return s;
    MaybePurge(ctx);
    return {};
}

Status SigninThrottleImpl::RecordSuccess(const Context& ctx, const Admission& admission) {
    if (!admission.reserved) return {};
    return Unavailable(repository_.Reset(ctx, admission.attempt));
}

Status SigninThrottleImpl::Release(const Context& ctx, const Admission& admission) {
    if (!admission.reserved) return {};
    return Unavailable(repository_.Release(ctx, admission.attempt));
}

void SigninThrottleImpl::MaybePurge(const Context& ctx) {
    const std::int64_t now = SteadySeconds();
    std::int64_t due = next_purge_.load();
    // Several threads may find the purge due, but the exchange lets one through: with due 100 and
    // now 130 the winner stores 160, and the others return.
    if (now < due || !next_purge_.compare_exchange_strong(due, now + 60)) return;
    const int keep = std::max({limits_.email_window_seconds, limits_.address_window_seconds, 1});
    // Best effort: a failed purge is retried a minute later.
    (void)repository_.Purge(ctx, keep);
}

}  // namespace kelvora
