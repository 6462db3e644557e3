#pragma once

// What repositories and processors issue statements through. It knows neither libpq nor the pool:
// the pool (internal/db/pool.hpp) and the transaction (internal/db/transaction.hpp) are Db behind it.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/codec.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// A statement whose text begins with this is planned for its parameters at every run instead of being
// prepared once: a prepared statement may settle on one generic plan for all values, which for a LIKE
// pattern or a date range, whose matches range from none to all rows, is the wrong plan for most.
inline constexpr std::string_view kPlanEachRun = "/* plan each run */ ";

// A batch that begins with this statement opens its own transaction: it runs in order, as inside one.
inline constexpr std::string_view kBegin = "BEGIN";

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
    // order. The pool and a transaction send them in one round trip; here they run one after another.
    virtual std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements);
};

// What a statement gets in a transaction that an earlier failure aborted (SQLSTATE 25P02).
Error TransactionAbortedError();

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
    // True when ctx carries a transaction, which every statement joins.
    bool InTransaction(const Context& ctx) const { return &DBFromContext(ctx, *pool_) != pool_; }

private:
    Db* pool_;
};

// Writes of one transaction that need no result of each other, collected to reach the server in one
// round trip (Db::ExecAll: pipelined inside a transaction). Each statement's result goes to its reader in
// order; what a reader fills must outlive Run.
class WriteBatch {
public:
    using Reader = std::function<Status(Result<Rows>&)>;

    // A reader left out only checks that the statement succeeded.
    void Add(Statement statement, Reader read = nullptr);
    bool empty() const { return statements_.empty(); }
    std::size_t size() const { return statements_.size(); }
    // Runs the statements and gives each result to its reader; the first error is the batch's (inside a
    // transaction the statements after a failed one fail too, as aborted).
    Status Run(const Context& ctx, const DbExecutor& db);
    Status Run(const Context& ctx, Db& db);

private:
    Status Finish(std::vector<Result<Rows>> results);

    std::vector<Statement> statements_;
    std::vector<Reader> readers_;
};

}  // namespace kelvora
