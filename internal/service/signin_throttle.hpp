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

// Throttling of password guesses, per e-mail address (consecutive failures, then a doubling back-off)
// and per client address (failures per window). Only failures are counted.
class SigninThrottle {
public:
    virtual ~SigninThrottle() = default;

    struct Admission {
        std::string email_key;
        std::string address_key;
        bool email_has_failures = false;
    };
    // May this attempt go ahead? Refused: kThrottled; state unreadable: kUnavailable.
    virtual Result<Admission> Admit(const Context& ctx, std::string_view email, std::string_view client_address) = 0;
    virtual Status RecordFailure(const Context& ctx, const Admission& admission) = 0;
    virtual Status RecordSuccess(const Context& ctx, const Admission& admission) = 0;
};

class SigninThrottleImpl final : public SigninThrottle {
public:
    SigninThrottleImpl(const SigninThrottleRepository& repository, SigninLimits limits)
        : repository_(repository), limits_(limits) {}

    Result<Admission> Admit(const Context& ctx, std::string_view email, std::string_view client_address) override;
    Status RecordFailure(const Context& ctx, const Admission& admission) override;
    Status RecordSuccess(const Context& ctx, const Admission& admission) override;

private:
    bool On() const { return limits_.EmailOn() || limits_.AddressOn(); }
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
