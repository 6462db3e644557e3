/*
 * Decides whether a sign-in attempt may proceed and keeps the failure counts behind that decision.
 * The caller asks Admit first, checks the password, then passes the same Admission to
 * RecordFailure or RecordSuccess. The counts live in the repository; the only changing state here
 * is the time of the next purge.
 */
#include "internal/service/signin_throttle.hpp"

#include <algorithm>

#include "internal/util/client_address.hpp"
#include "internal/util/digest.hpp"

namespace kelvora {

namespace {

// A wait of 0 becomes 1, so a refusal never tells the client to retry at once.
Error Throttled(std::int64_t wait) {
    return Error::Throttled(std::string(kTooManySignins), std::max<std::int64_t>(wait, 1));
}

std::int64_t SteadySeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string SigninEmailKey(std::string_view email) { return "email:" + Sha256Hex(email); }
std::string SigninAddressKey(std::string_view client_address) { return "addr:" + ThrottleAddressUnit(client_address); }

Result<SigninThrottle::Admission> SigninThrottleImpl::Admit(const Context& ctx, std::string_view email,
                                                            std::string_view client_address) {
    // With throttling off this is returned as it stands: email_has_failures is false, so a later
    // RecordSuccess writes nothing either.
    Admission admission{SigninEmailKey(email), SigninAddressKey(client_address), false};
    if (!On()) return admission;
    auto check = repository_.Check(ctx, admission.email_key, admission.address_key, limits_);
    if (!check) return Fail(Error::Unavailable(check.error().message()));
    // If both limits refuse, the client address's wait is the one reported.
    if (check->address_wait) return Fail(Throttled(*check->address_wait));
    if (check->email_wait) return Fail(Throttled(*check->email_wait));
    admission.email_has_failures = check->email_has_failures;
    return admission;
}

Status SigninThrottleImpl::RecordFailure(const Context& ctx, const Admission& admission) {
    if (!On()) return {};
    if (auto s = repository_.RecordFailure(ctx, admission.email_key, admission.address_key, limits_); !s) {
        return Fail(Error::Unavailable(s.error().message()));
    }
    MaybePurge(ctx);
    return {};
}

Status SigninThrottleImpl::RecordSuccess(const Context& ctx, const Admission& admission) {
    // Most sign-ins follow no failure and write nothing.
    if (!admission.email_has_failures) return {};
    // Only the e-mail key is cleared. Failures counted for the client address stay, so one
    // successful sign-in does not wipe out guesses made against other accounts.
    if (auto s = repository_.Reset(ctx, admission.email_key); !s) return Fail(Error::Unavailable(s.error().message()));
    return {};
}

void SigninThrottleImpl::MaybePurge(const Context& ctx) {
    const std::int64_t now = SteadySeconds();
    std::int64_t due = next_purge_.load();
    // Of several threads that find the purge due, one wins the exchange and purges; the others
    // return. At now = 500 the winner stores 560, and calls before 560 stop at the first test.
    if (now < due || !next_purge_.compare_exchange_strong(due, now + 60)) return;
    // Keeps rows for the longer of the two windows, since purging by the shorter one could drop
    // failures that still count.
    const int keep = std::max({limits_.email_window_seconds, limits_.address_window_seconds, 1});
    // Best effort: a failed purge is retried a minute later.
    (void)repository_.Purge(ctx, keep);
}

}  // namespace kelvora
