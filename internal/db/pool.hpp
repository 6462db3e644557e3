#pragma once

// The connection pool: what the wiring builds and hands to the repositories as a Db. Its connections
// and their protocol are internal/db/connection.hpp, never seen above this layer.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/appcontext/read_ahead.hpp"
#include "internal/db/db.hpp"
#include "internal/util/error.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora {

// libpq connection string from the configured parts, each value quoted. The time zone goes into
// `options` (libpq has no TimeZone keyword). Empty parts are left out so libpq's defaults apply.
std::string LibpqConninfo(std::string_view host, std::string_view port, std::string_view dbname, std::string_view user,
                          std::string_view password, std::string_view sslmode, std::string_view timezone);

struct PostgresOptions {
    std::string conninfo;                   // a libpq connection string, see LibpqConninfo
    int max_idle = 2;                       // idle connections kept; <= 0 keeps none
    int max_open = 0;                       // open connections; <= 0 is unlimited
    std::int64_t max_lifetime_seconds = 0;  // reuse limit of a connection; <= 0 is none
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds statement_timeout{30000};
    std::chrono::milliseconds acquire_timeout{30000};  // wait for a free connection
    // How long a fiber's thread polls for a statement's reply before the event loop alone waits for it (see
    // AwaitResult); 0 never.
    std::chrono::microseconds reply_spin{1000};
    // How long a cancel request may take to reach the server; past it the connection is given up instead.
    std::chrono::milliseconds cancel_timeout{2000};
};

struct PoolStats {
    int open = 0;  // idle, in use and being opened
    int idle = 0;
    int waiting = 0;                     // requests waiting for a connection
    std::uint64_t waits = 0;             // acquisitions that had to wait, since start
    std::uint64_t acquire_timeouts = 0;  // acquisitions that gave up at acquire_timeout, since start
};

class Postgres;

namespace db_detail {
struct Conn;
struct CancelBudget;
class Resolver;
}  // namespace db_detail

// One pooled connection held for exclusive use; returned to the pool (or closed when it is broken,
// inside a transaction or past its lifetime) when the holder goes away.
class PooledConn {
public:
    friend class Postgres;
    PooledConn() = default;
    PooledConn(Postgres* pool, std::unique_ptr<db_detail::Conn> conn);
    PooledConn(PooledConn&&) noexcept;
    PooledConn& operator=(PooledConn&&) noexcept;
    ~PooledConn();

    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {});
    // Db::ExecAll on this connection, in one round trip; inside a transaction, a failed statement aborts it
    // and the statements after it fail as aborted.
    std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements);
    // A transaction is open on the connection, failed or not.
    bool InTransaction() const;
    explicit operator bool() const { return conn_ != nullptr; }
    void Release();

private:
    Postgres* pool_ = nullptr;
    std::unique_ptr<db_detail::Conn> conn_;
};

// The connection pool: safe for use from many threads; each statement takes a free connection.
// It must outlive the connections it hands out.
class Postgres final : public Db {
public:
    explicit Postgres(PostgresOptions options);
    ~Postgres() override;
    Postgres(const Postgres&) = delete;
    Postgres& operator=(const Postgres&) = delete;

    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override;
    Result<Rows> Read(const Context& ctx, std::string_view sql, const Params& params = {}) override;
    std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements) override;
    Status Ping(const Context& ctx);
    // A ping that fails once `limit` has passed, however long the pool would otherwise wait.
    Status Ping(const Context& ctx, std::chrono::milliseconds limit);
    // Waits while max_open connections are in use; gives up on cancellation or after acquire_timeout.
    Result<PooledConn> Acquire(const Context& ctx);
    PoolStats Stats() const;
    const PostgresOptions& options() const { return options_; }

private:
    friend class PooledConn;
    void Return(std::unique_ptr<db_detail::Conn> conn);
    // The guard's look-up, sent together with the read its request plans to make next.
    Result<Rows> Lead(const Context& ctx, ReadAhead& ahead, std::string_view sql, const Params& params);
    // Wakes a waiter for a connection, handing it `conn` when given: the longest waiting of this thread
    // (a connection stays with the socket thread that has work for it), else the longest; with mu_ held.
    void WakeWaiter(std::unique_ptr<db_detail::Conn> conn);
    void WakeWaiter();
    // `deadline` bounds the wait for a slot; with `connect_by_deadline` it bounds opening a connection too
    // (the readiness ping), otherwise opening one has the connect time limit.
    Result<PooledConn> AcquireUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                                    bool connect_by_deadline);
    Result<std::unique_ptr<db_detail::Conn>> Connect(const Context& ctx, std::chrono::milliseconds timeout);

    PostgresOptions options_;
    int max_idle_;
    mutable std::mutex mu_;
    // Those waiting for a connection, in their order of arrival; a thread or a fiber each. A returned
    // connection is handed to one of them (into `handed`), so a newcomer cannot take it first.
    struct Waiter {
        fiber::Signal* signal;
        const void* thread;
        std::unique_ptr<db_detail::Conn>* handed;
    };
    std::deque<Waiter> waiters_;
    std::deque<std::unique_ptr<db_detail::Conn>> idle_;
    int open_ = 0;
    int waiting_ = 0;
    std::uint64_t waits_ = 0;
    std::uint64_t acquire_timeouts_ = 0;
    std::unique_ptr<db_detail::Resolver> resolver_;
    std::shared_ptr<db_detail::CancelBudget> cancels_;
};

// Opens the pool and pings the server once; the error of the ping is returned unchanged.
Result<std::shared_ptr<Postgres>> OpenPostgres(PostgresOptions options);

}  // namespace kelvora
