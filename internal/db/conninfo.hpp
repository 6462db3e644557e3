#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"

// The connection string of the pool's connections. libpq resolves a `host` name with a blocking
// getaddrinfo inside PQconnectStart unless `hostaddr` gives the address, so the names are resolved on a
// thread of their own and the string the connections open with carries the addresses as `hostaddr` (the
// names stay as `host`, for TLS and the password file). Internal to internal/db.
namespace kelvora::db_detail {

// Appends key='value' with libpq's quoting; an empty value is left out.
void AppendConninfoValue(std::string& out, std::string_view key, std::string_view value);

class Resolver {
public:
    using Clock = std::chrono::steady_clock;
    // Addresses are looked up again after this; the last ones serve meanwhile.
    static constexpr std::chrono::seconds kRefresh{30};

    explicit Resolver(std::string conninfo);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The string to open a connection with: the configured one, with `hostaddr` added when a host is a
    // name. Waits for a look-up (suspending a fiber) only when there are no addresses yet, or a connection
    // with them failed; gives up at `deadline` or on ctx's cancellation.
    Result<std::string> Conninfo(const Context& ctx, Clock::time_point deadline);
    // A connection with the current addresses failed: the next one waits for a fresh look-up.
    void Failed();

    struct Lookup;
    struct Hosts;

private:
    // Starts a look-up unless one is on its way; with mu_ held.
    std::shared_ptr<Lookup> StartLookup();
    // Keeps the addresses of a finished look-up that is the current one; with mu_ held.
    void Collect(const std::shared_ptr<Lookup>& lookup);

    const std::string conninfo_;
    std::shared_ptr<const Hosts> hosts_;  // null when no host is a name
    std::mutex mu_;
    std::string resolved_;  // empty until a look-up succeeded
    Clock::time_point refresh_at_{};
    bool must_wait_ = true;
    std::shared_ptr<Lookup> lookup_;  // the look-up on its way, if any
};

}  // namespace kelvora::db_detail
