#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/repository/signin_throttle_repository.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Refusals of Admit have kind kThrottled and carry the seconds to wait as their retry_after_seconds().
inline constexpr std::string_view kTooManySignins = "Too many sign-in attempts";
// The same for the current password of a password change.
inline constexpr std::string_view kTooManyPasswordChecks = "Too many password attempts";

// Throttling of password guesses, per e-mail address (consecutive failures, then a doubling back-off)
// and per client address (failures per window). An admitted check holds a reservation on its e-mail
// address until its outcome is recorded, so the failures plus the checks in flight never pass the limit,
// however many instances and requests run at once.
class SigninThrottle {
public:
    virtual ~SigninThrottle() = default;

    struct Admission {
        SigninAttempt attempt;
        bool reserved = false;  // an outcome must be recorded (or the reservation released)
    };
    // May this sign-in check go ahead? At most the limit's number of checks of one e-mail address run at
    // once. Refused: kThrottled with kTooManySignins; state unreadable: kUnavailable.
    virtual Result<Admission> Admit(const Context& ctx, std::string_view email, std::string_view client_address) = 0;
    // A check of a signed-in account's current password: the account's e-mail throttle, one check at a time.
    // Refused: kThrottled with kTooManyPasswordChecks.
    virtual Result<Admission> AdmitAccountCheck(const Context& ctx, std::string_view email) = 0;
    virtual Status RecordFailure(const Context& ctx, const Admission& admission) = 0;
    virtual Status RecordSuccess(const Context& ctx, const Admission& admission) = 0;
    // The check reached no verdict (cancelled, the account unreadable): frees its reservation.
    virtual Status Release(const Context& ctx, const Admission& admission) = 0;
};

class SigninThrottleImpl final : public SigninThrottle {
public:
    SigninThrottleImpl(const SigninThrottleRepository& repository, SigninLimits limits)
        : repository_(repository), limits_(limits) {}

    Result<Admission> Admit(const Context& ctx, std::string_view email, std::string_view client_address) override;
    Result<Admission> AdmitAccountCheck(const Context& ctx, std::string_view email) override;
    Status RecordFailure(const Context& ctx, const Admission& admission) override;
    Status RecordSuccess(const Context& ctx, const Admission& admission) override;
    Status Release(const Context& ctx, const Admission& admission) override;

private:
    bool On() const { return limits_.EmailOn() || limits_.AddressOn(); }
    Result<Admission> Reserve(const Context& ctx, SigninAttempt attempt, std::string_view refusal);
    // Removes stale rows at most once a minute per process.
    void MaybePurge(const Context& ctx);

    const SigninThrottleRepository& repository_;
    SigninLimits limits_;
    std::atomic<std::int64_t> next_purge_{0};
};

// "email:" and the SHA-256 (hex) of the address as sent; "addr:" and the client's address unit.
std::string SigninEmailKey(std::string_view email);
std::string SigninAddressKey(std::string_view client_address);

}  // namespace kelvora
