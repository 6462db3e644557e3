#include "internal/db/pool.hpp"

#include <algorithm>
#include <utility>

#include "internal/db/connection.hpp"
#include "internal/db/conninfo.hpp"

namespace kelvora {

using db_detail::Clock;
using db_detail::Conn;
using db_detail::FailAll;
using db_detail::kPollSlice;
using db_detail::RunPipeline;
using db_detail::RunStatement;
using db_detail::StillAlive;

namespace {

// Cancel requests of the pool on their way at once. Each holds a thread while the server takes its time;
// past this many the server is taken to be out of reach, and a connection to cancel is given up instead.
constexpr int kCancelsInFlight = 8;

// Identifies the calling thread. A thread takes the connection it used last when it is idle, and a
// returned connection goes first to a waiter of the same thread: its socket thread then needs no wake-up
// from another, and the server process behind the connection keeps running near it.
const void* ThisThread() {
    thread_local const char self = 0;
    return &self;
}

// The result of a read that went ahead with a guard's look-up, kept for the request's next statement.
struct RowsAhead final : ReadAhead::Outcome {
    explicit RowsAhead(Result<Rows> r) : rows(std::move(r)) {}
    Result<Rows> rows;
};

}  // namespace

// ---- Pooled connection ----

PooledConn::PooledConn(Postgres* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        Release();
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
    }
    return *this;
}
PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
    if (conn_ != nullptr && pool_ != nullptr) pool_->Return(std::move(conn_));
    conn_.reset();
    pool_ = nullptr;
}

Result<Rows> PooledConn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
    if (conn_ == nullptr) return Fail(Error::Internal("connection already released"));
    return RunStatement(*conn_, ctx, sql, params);
}

std::vector<Result<Rows>> PooledConn::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    if (conn_ == nullptr) {
        return FailAll(statements.size(), Error::Internal("connection already released"));
    }
    return RunPipeline(*conn_, ctx, statements);
}

bool PooledConn::InTransaction() const {
    if (conn_ == nullptr || conn_->pg == nullptr) return false;
    const auto status = PQtransactionStatus(conn_->pg);
    return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

// ---- Pool ----

Postgres::Postgres(PostgresOptions options)
    : options_(std::move(options)),
      resolver_(std::make_unique<db_detail::Resolver>(options_.conninfo)),
      cancels_(std::make_shared<db_detail::CancelBudget>(kCancelsInFlight)) {
    max_idle_ = options_.max_idle < 0 ? 0 : options_.max_idle;
    if (options_.max_open > 0 && max_idle_ > options_.max_open) max_idle_ = options_.max_open;
}

Postgres::~Postgres() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lock(mu_);
        idle.swap(idle_);
    }
}

Result<Rows> Postgres::Exec(const Context& ctx, std::string_view sql, const Params& params) {
    auto conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    return conn->Exec(ctx, sql, params);
}

Result<Rows> Postgres::Read(const Context& ctx, std::string_view sql, const Params& params) {
    ReadAhead* ahead = FindReadAhead(ctx);
    if (ahead == nullptr) return Exec(ctx, sql, params);
    if (ahead->Leading()) return Lead(ctx, *ahead, sql, params);
    // Only this layer makes outcomes. A request whose client has gone gets what its statement would.
    if (auto outcome = ahead->Follow(sql, params)) {
        if (ctx.Cancelled()) return Fail(Error::Cancelled());
        return std::move(static_cast<RowsAhead&>(*outcome).rows);
    }
    return Exec(ctx, sql, params);
}

Result<Rows> Postgres::Lead(const Context& ctx, ReadAhead& ahead, std::string_view sql, const Params& params) {
    const PlannedRead* planned = ahead.Planned();
    if (planned == nullptr) {
        auto rows = Exec(ctx, sql, params);
        ahead.Lead(nullptr);
        return rows;
    }
    const Statement both[] = {{std::string(sql), params}, {planned->sql, planned->params}};
    auto results = ExecAll(ctx, both);
    // A failed read is left to the handler, which runs it again and reports its own error.
    ahead.Lead(results[1] ? std::make_unique<RowsAhead>(std::move(results[1])) : nullptr);
    return std::move(results[0]);
}

std::vector<Result<Rows>> Postgres::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    if (statements.size() <= 1) return Db::ExecAll(ctx, statements);
    auto conn = Acquire(ctx);
    if (!conn) return FailAll(statements.size(), conn.error());
    return conn->ExecAll(ctx, statements);
}

Status Postgres::Ping(const Context& ctx) {
    auto r = Exec(ctx, "SELECT 1");
    if (!r) return Fail(r.error());
    return {};
}

Status Postgres::Ping(const Context& ctx, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto conn = AcquireUntil(ctx, deadline, true);
    if (!conn) return Fail(conn.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::Unavailable("database ping timed out"));
    // The limit applies to this statement only; the connection goes back with the configured one.
    conn->conn_->statement_timeout = left;
    auto r = conn->Exec(ctx, "SELECT 1");
    if (conn->conn_ != nullptr) conn->conn_->statement_timeout = options_.statement_timeout;
    if (!r) return Fail(r.error());
    return {};
}

PoolStats Postgres::Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), waiting_, waits_, acquire_timeouts_};
}

Result<PooledConn> Postgres::Acquire(const Context& ctx) {
    return AcquireUntil(ctx, Clock::now() + options_.acquire_timeout, false);
}

Result<PooledConn> Postgres::AcquireUntil(const Context& ctx, Clock::time_point deadline, bool connect_by_deadline) {
    const auto lifetime = std::chrono::seconds(options_.max_lifetime_seconds);
    std::unique_lock lock(mu_);
    bool counted_waiting = false;
    auto stop_waiting = [&]() {
        if (counted_waiting) --waiting_;
        counted_waiting = false;
    };
    for (;;) {
        if (ctx.Cancelled()) {
            stop_waiting();
            return Fail(Error::Cancelled());
        }
        while (!idle_.empty()) {
            auto mine = std::find_if(idle_.rbegin(), idle_.rend(),
                                     [](const auto& c) { return c->last_thread == ThisThread(); });
            auto at = mine == idle_.rend() ? std::prev(idle_.end()) : std::prev(mine.base());
            std::unique_ptr<Conn> conn = std::move(*at);
            idle_.erase(at);
            lock.unlock();
            bool fresh = options_.max_lifetime_seconds <= 0 || Clock::now() - conn->opened < lifetime;
            if (fresh && StillAlive(*conn)) {
                lock.lock();
                stop_waiting();
                return PooledConn(this, std::move(conn));
            }
            conn.reset();  // closes outside the lock
            lock.lock();
            --open_;
        }
        if (options_.max_open <= 0 || open_ < options_.max_open) {
            ++open_;
            stop_waiting();
            lock.unlock();
            auto limit = options_.connect_timeout;
            if (connect_by_deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
            }
            auto conn = Connect(ctx, limit);
            if (!conn) {
                lock.lock();
                --open_;
                WakeWaiter();
                return Fail(conn.error());
            }
            return PooledConn(this, std::move(*conn));
        }
        if (Clock::now() >= deadline) {
            stop_waiting();
            ++acquire_timeouts_;
            return Fail(Error::Unavailable("database pool exhausted"));
        }
        if (!counted_waiting) {
            ++waits_;
            ++waiting_;
            counted_waiting = true;
        }
        fiber::Signal freed;
        std::unique_ptr<Conn> handed;
        waiters_.push_back({&freed, ThisThread(), &handed});
        // It keeps its place in the queue until it is woken (handed a returned connection, or told of a
        // freed slot) or gives up; the slices only look at the cancellation and the deadline.
        for (;;) {
            lock.unlock();
            (void)freed.WaitFor(kPollSlice);
            lock.lock();
            auto queued =
                std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.signal == &freed; });
            if (queued == waiters_.end()) break;
            if (ctx.Cancelled() || Clock::now() >= deadline) {
                waiters_.erase(queued);
                break;
            }
        }
        if (handed != nullptr) {
            stop_waiting();
            if (ctx.Cancelled()) {
                lock.unlock();
                Return(std::move(handed));
                return Fail(Error::Cancelled());
            }
            return PooledConn(this, std::move(handed));
        }
    }
}

void Postgres::Return(std::unique_ptr<Conn> conn) {
    conn->last_thread = ThisThread();
    bool keep = conn->Usable() && PQtransactionStatus(conn->pg) == PQTRANS_IDLE &&
                (options_.max_lifetime_seconds <= 0 ||
                 Clock::now() - conn->opened < std::chrono::seconds(options_.max_lifetime_seconds));
    {
        std::lock_guard lock(mu_);
        if (keep && !waiters_.empty()) {
            WakeWaiter(std::move(conn));
            return;
        }
        if (keep && static_cast<int>(idle_.size()) < max_idle_) {
            idle_.push_back(std::move(conn));
            return;
        }
        --open_;
        // A slot is free: a waiter may open a connection.
        WakeWaiter();
    }
    conn.reset();
}

void Postgres::WakeWaiter() { WakeWaiter(nullptr); }

void Postgres::WakeWaiter(std::unique_ptr<Conn> conn) {
    if (waiters_.empty()) return;
    auto next =
        std::find_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.thread == ThisThread(); });
    if (next == waiters_.end()) next = waiters_.begin();
    fiber::Signal* signal = next->signal;
    if (conn != nullptr) *next->handed = std::move(conn);
    waiters_.erase(next);
    signal->Set();
}

Result<std::unique_ptr<Conn>> Postgres::Connect(const Context& ctx, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto conninfo = resolver_->Conninfo(ctx, deadline);
    if (!conninfo) return Fail(conninfo.error());
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                               std::chrono::milliseconds(1));
    auto conn = db_detail::Open(
        {std::move(*conninfo), options_.statement_timeout, options_.reply_spin, options_.cancel_timeout, cancels_}, ctx,
        left);
    if (!conn && conn.error().IsConnectionFailure()) resolver_->Failed();
    return conn;
}

Result<std::shared_ptr<Postgres>> OpenPostgres(PostgresOptions options) {
    auto pool = std::make_shared<Postgres>(std::move(options));
    if (auto s = pool->Ping(Context::Background()); !s) return Fail(s.error());
    return pool;
}

}  // namespace kelvora
