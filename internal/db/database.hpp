#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/appcontext/read_ahead.hpp"
#include "internal/entities/jsonb.hpp"
#include "internal/util/error.hpp"
#include "internal/util/fiber.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// ---- Statement parameters -------------------------------------------------------------------
// Parameters travel as text with unspecified types: the server infers them from the statement
// (add a cast such as $1::uuid where it cannot). nullopt is SQL NULL.
using ParamValue = std::optional<std::string>;
using Params = std::vector<ParamValue>;

inline ParamValue Param(std::string_view v) { return std::string(v); }
inline ParamValue Param(const std::string& v) { return v; }
inline ParamValue Param(std::string&& v) { return std::move(v); }
inline ParamValue Param(const char* v) { return v == nullptr ? ParamValue() : ParamValue(v); }
inline ParamValue Param(bool v) { return std::string(v ? "true" : "false"); }
template <std::integral I>
requires(!std::same_as<I, bool>) ParamValue Param(I v) { return std::to_string(v); }
ParamValue Param(const Uuid& v);
ParamValue Param(const Time& v);
// A jsonb column's text (JSONB Value): an absent map is the JSON null, never SQL NULL.
inline ParamValue Param(const JSONB& v) { return JsonbValue(v); }
template <class T>
ParamValue Param(const std::optional<T>& v) {
    return v ? Param(*v) : ParamValue();
}
inline ParamValue NullParam() { return std::nullopt; }

// PostgreSQL array literal, every element quoted: {"a","b \"c\""}; for `col = ANY($n)`.
std::string ArrayLiteral(const std::vector<std::string>& items);
ParamValue ArrayParam(const std::vector<std::string>& items);
// With NULL elements, for bulk inserts through unnest(): {"a",NULL}.
ParamValue ArrayParam(const std::vector<std::optional<std::string>>& items);
ParamValue ArrayParam(const std::vector<Uuid>& items);

// ---- Reading values of the text result format ------------------------------------------------
// A NULL gives the empty value of a plain type (empty text, 0, false, nil id, zero time) and
// nullopt for an optional one.
using RawValue = std::optional<std::string_view>;
Status ReadValue(RawValue raw, std::string& out);
Status ReadValue(RawValue raw, std::int64_t& out);
Status ReadValue(RawValue raw, int& out);
Status ReadValue(RawValue raw, double& out);
Status ReadValue(RawValue raw, bool& out);
Status ReadValue(RawValue raw, Uuid& out);
Status ReadValue(RawValue raw, Time& out);
Status ReadValue(RawValue raw, JSONB& out);  // JSONB Scan
template <class T>
Status ReadValue(RawValue raw, std::optional<T>& out) {
    if (!raw) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = ReadValue(raw, value); !s) return s;
    out = std::move(value);
    return {};
}

// The result of one statement; owns the libpq result.
class Rows {
public:
    Rows() = default;
    explicit Rows(PGresult* result) : res_(result) {}
    ~Rows();
    Rows(Rows&& other) noexcept : res_(std::exchange(other.res_, nullptr)) {}
    Rows& operator=(Rows&& other) noexcept;
    Rows(const Rows&) = delete;
    Rows& operator=(const Rows&) = delete;

    int size() const;
    bool empty() const { return size() == 0; }
    int columns() const;
    // Index of the column with that name, -1 when the result has none.
    int Column(std::string_view name) const;
    std::string_view ColumnName(int c) const;
    bool IsNull(int r, int c) const;
    // The text of a value; empty for NULL.
    std::string_view Text(int r, int c) const;
    RawValue Raw(int r, int c) const;

    template <class T>
    Result<T> Get(int r, int c) const {
        T value{};
        if (auto s = ReadValue(Raw(r, c), value); !s)
            return Fail(s.error().Wrap(std::string("column ") + std::string(ColumnName(c))));
        return value;
    }
    template <class T>
    Result<T> Get(int r, std::string_view column) const {
        int c = Column(column);
        if (c < 0) return Fail(Error::Internal("result has no column " + std::string(column)));
        return Get<T>(r, c);
    }

    // Rows that an INSERT, UPDATE or DELETE changed (or a SELECT returned).
    std::int64_t affected() const;
    // The command tag, e.g. "UPDATE 3" or "COMMIT".
    std::string_view command() const;

private:
    PGresult* res_ = nullptr;
};

// ---- Handles ---------------------------------------------------------------------------------

// A statement whose text begins with this is planned for its parameters at every run instead of being
// prepared once: a prepared statement may settle on one generic plan for all values, which for a LIKE
// pattern or a date range, whose matches range from none to all rows, is the wrong plan for most.
inline constexpr std::string_view kPlanEachRun = "/* plan each run */ ";

// One statement and its parameters, for running several at once.
struct Statement {
    std::string sql;
    Params params;
};

// What repositories issue statements on: the pool, or an open transaction.
class Db {
public:
    virtual ~Db() = default;
    // Runs one statement bound to ctx: its cancellation stops the statement.
    virtual Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) = 0;
    // A statement without effects (a SELECT that changes nothing), run as Exec. On the pool it may go
    // ahead with a guard's look-up or take the result of a read that did (internal/appcontext/read_ahead.hpp);
    // inside a transaction it is a plain Exec.
    virtual Result<Rows> Read(const Context& ctx, std::string_view sql, const Params& params = {}) {
        return Exec(ctx, sql, params);
    }
    // Runs statements that do not depend on each other, each as Exec would, and gives their results in
    // order. The pool sends them in one round trip on one connection; here they run one after another.
    virtual std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements);
};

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
    // How long a request on a fiber polls for a statement's reply before it waits (see SpinForReply); 0 never.
    std::chrono::microseconds reply_spin{1000};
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
}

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
    // Db::ExecAll on this connection, in one round trip (outside a transaction only).
    std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements);
    // libpq's transaction status (PQTRANS_IDLE, PQTRANS_INTRANS, ...).
    PGTransactionStatusType TransactionStatus() const;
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
    // Wakes a waiter for a connection: the longest waiting of this thread, else the longest; with mu_ held.
    void WakeWaiter();
    // `deadline` bounds the wait for a slot; with `connect_by_deadline` it bounds opening a connection too
    // (the readiness ping), otherwise opening one has the connect time limit.
    Result<PooledConn> AcquireUntil(const Context& ctx, std::chrono::steady_clock::time_point deadline,
                                    bool connect_by_deadline);
    Result<std::unique_ptr<db_detail::Conn>> Connect(const Context& ctx, std::chrono::milliseconds timeout);

    PostgresOptions options_;
    int max_idle_;
    mutable std::mutex mu_;
    // Those waiting for a connection, in their order of arrival; a thread or a fiber each.
    struct Waiter {
        fiber::Signal* signal;
        const void* thread;
    };
    std::deque<Waiter> waiters_;
    std::deque<std::unique_ptr<db_detail::Conn>> idle_;
    int open_ = 0;
    int waiting_ = 0;
    std::uint64_t waits_ = 0;
    std::uint64_t acquire_timeouts_ = 0;
};

// Opens the pool and pings the server once; the error of the ping is returned unchanged.
Result<std::shared_ptr<Postgres>> OpenPostgres(PostgresOptions options);

// ---- Transactions ----------------------------------------------------------------------------

class TxManager {
public:
    explicit TxManager(Postgres& pool) : pool_(pool) {}
    virtual ~TxManager() = default;

    // Runs fn inside a new transaction on its own connection. fn gets ctx extended by the
    // transaction; its error rolls back and is returned unchanged, an exception rolls back and
    // propagates, success commits and returns the commit's outcome. Always a new transaction, even
    // when ctx already carries one.
    virtual Status WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const;

private:
    Postgres& pool_;
};

// The transaction ctx carries, else base. The handle stays valid as long as ctx does.
Db& DBFromContext(const Context& ctx, Db& base);

// What repositories issue statements through: every statement joins the transaction its context
// carries and takes the pool only when there is none. It gives no other way to the pool, so a
// repository called inside WithTransaction cannot take a second connection by mistake.
class DbExecutor {
public:
    explicit DbExecutor(Db& pool) : pool_(&pool) {}

    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) const {
        return DBFromContext(ctx, *pool_).Exec(ctx, sql, params);
    }
    // For statements without effects: see Db::Read.
    Result<Rows> Read(const Context& ctx, std::string_view sql, const Params& params = {}) const {
        return DBFromContext(ctx, *pool_).Read(ctx, sql, params);
    }
    std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements) const {
        return DBFromContext(ctx, *pool_).ExecAll(ctx, statements);
    }

private:
    Db* pool_;
};

}  // namespace kelvora
