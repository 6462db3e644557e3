#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Limits of the two throttles; a limit of 0 (or a window of 0) turns that throttle off.
struct SigninLimits {
    int email_max_failures = 5;
    int email_window_seconds = 900;
    int email_max_backoff_seconds = 900;
    int address_max_failures = 300;
    int address_window_seconds = 900;
    // How long a reserved attempt counts when its outcome is never recorded (the instance stopped
    // mid-check): longer than any password check with its wait for the pool.
    int attempt_lease_seconds = 60;

    bool EmailOn() const { return email_max_failures > 0 && email_window_seconds > 0; }
    bool AddressOn() const { return address_max_failures > 0 && address_window_seconds > 0; }
};

// One password check as the throttle sees it.
struct SigninAttempt {
    std::string email_key;
    std::string address_key;  // empty: the client address is not throttled for this check
    std::string id;           // names the attempt's reservation on the e-mail row
    int max_in_flight = 0;    // checks of the e-mail address that may run at once (at most its limit)
};

// What the check before a sign-in found.
struct SigninCheck {
    std::optional<std::int64_t> address_wait;  // seconds until the client address may try again
    std::optional<std::int64_t> email_wait;    // seconds until the e-mail address may try again
    bool reserved = false;                     // the attempt holds a reservation on the e-mail row
};

// Table signin_throttle. Every decision is one statement, so that instances sharing the database
// count every failure and every check in flight, and hand out each back-off slot once.
class SigninThrottleRepository {
public:
    virtual ~SigninThrottleRepository() = default;

    // Reads the address row and admits the attempt on the e-mail row when its failures plus the checks
    // in flight stay under the limit (and under the attempt's max_in_flight), or, once the limit is
    // reached, when the back-off has run out and no check is in flight (moving the back-off on). An
    // admitted attempt is reserved on the row until RecordFailure, Reset or Release.
    virtual Result<SigninCheck> Check(const Context& ctx, const SigninAttempt& attempt,
                                      const SigninLimits& limits) const = 0;
    // Counts one failure for both keys and ends the reservation.
    virtual Status RecordFailure(const Context& ctx, const SigninAttempt& attempt,
                                 const SigninLimits& limits) const = 0;
    // A successful check forgets the e-mail address's failures and ends the reservation.
    virtual Status Reset(const Context& ctx, const SigninAttempt& attempt) const = 0;
    // Ends the reservation of a check that reached no verdict.
    virtual Status Release(const Context& ctx, const SigninAttempt& attempt) const = 0;
    // Removes rows that no throttle looks at any more.
    virtual Status Purge(const Context& ctx, int older_than_seconds) const = 0;
};

class SigninThrottleRepositoryImpl final : public SigninThrottleRepository {
public:
    explicit SigninThrottleRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<SigninCheck> Check(const Context& ctx, const SigninAttempt& attempt,
                              const SigninLimits& limits) const override;
    Status RecordFailure(const Context& ctx, const SigninAttempt& attempt, const SigninLimits& limits) const override;
    Status Reset(const Context& ctx, const SigninAttempt& attempt) const override;
    Status Release(const Context& ctx, const SigninAttempt& attempt) const override;
    Status Purge(const Context& ctx, int older_than_seconds) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
