#pragma once

#include <cstdint>
#include <optional>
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

    bool EmailOn() const { return email_max_failures > 0 && email_window_seconds > 0; }
    bool AddressOn() const { return address_max_failures > 0 && address_window_seconds > 0; }
};

// What the check before a sign-in found.
struct SigninCheck {
    std::optional<std::int64_t> address_wait;  // seconds until the client address may try again
    std::optional<std::int64_t> email_wait;    // seconds until the e-mail address may try again
    bool email_has_failures = false;           // a row for the e-mail address exists
};

// Table signin_throttle. Every decision is one statement, so that instances sharing the database
// count every failure and hand out each back-off slot once.
class SigninThrottleRepository {
public:
    virtual ~SigninThrottleRepository() = default;

    // Reads both rows; when the e-mail address's back-off has run out, claims the next attempt by moving
    // the back-off on (so concurrent attempts get one try between them). Writes nothing otherwise.
    virtual Result<SigninCheck> Check(const Context& ctx, std::string_view email_key, std::string_view address_key,
                                      const SigninLimits& limits) const = 0;
    // Counts one failure for both keys.
    virtual Status RecordFailure(const Context& ctx, std::string_view email_key, std::string_view address_key,
                                 const SigninLimits& limits) const = 0;
    // A successful sign-in forgets the e-mail address's failures.
    virtual Status Reset(const Context& ctx, std::string_view email_key) const = 0;
    // Removes rows that no throttle looks at any more.
    virtual Status Purge(const Context& ctx, int older_than_seconds) const = 0;
};

class SigninThrottleRepositoryImpl final : public SigninThrottleRepository {
public:
    explicit SigninThrottleRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<SigninCheck> Check(const Context& ctx, std::string_view email_key, std::string_view address_key,
                              const SigninLimits& limits) const override;
    Status RecordFailure(const Context& ctx, std::string_view email_key, std::string_view address_key,
                         const SigninLimits& limits) const override;
    Status Reset(const Context& ctx, std::string_view email_key) const override;
    Status Purge(const Context& ctx, int older_than_seconds) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
