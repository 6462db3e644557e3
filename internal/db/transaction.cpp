#include "internal/db/transaction.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "internal/db/pool.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora {

namespace {
constexpr std::string_view kAbortedState = "25P02";
}  // namespace

std::vector<Result<Rows>> Db::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const auto& st : statements) out.push_back(Exec(ctx, st.sql, st.params));
    return out;
}

void WriteBatch::Add(Statement statement, Reader read) {
    statements_.push_back(std::move(statement));
    readers_.push_back(std::move(read));
}

Error TransactionAbortedError() {
    return Error::Database(
        "ERROR: current transaction is aborted, commands ignored until end of transaction block (SQLSTATE 25P02)",
        std::string(kAbortedState));
}

Status WriteBatch::Run(const Context& ctx, const DbExecutor& db) {
    if (statements_.empty()) return {};
    return Finish(db.ExecAll(ctx, statements_));
}

Status WriteBatch::Run(const Context& ctx, Db& db) {
    if (statements_.empty()) return {};
    return Finish(db.ExecAll(ctx, statements_));
}

Status WriteBatch::Finish(std::vector<Result<Rows>> results) {
    // The failure that aborted the transaction, not one of those it caused.
    Status first;
    Status first_aborted;
    for (std::size_t i = 0; i < results.size(); ++i) {
        Status s;
        if (readers_[i]) {
            s = readers_[i](results[i]);
        } else if (!results[i]) {
            s = Fail(results[i].error());
        }
        if (s) continue;
        if (s.error().sqlstate() == kAbortedState) {
            if (first_aborted) first_aborted = std::move(s);
        } else if (first) {
            first = std::move(s);
        }
    }
    statements_.clear();
    readers_.clear();
    return first ? first_aborted : first;
}

namespace {

// The transaction slot of a context; private to this file so no other code can read or replace it.
struct txKeyType {};

// A transaction has one owner: the fiber (or, outside fibers, the thread) that began it. Its statements
// suspend that fiber, and the connection belongs to one thread at a time, so a statement from anyone else
// is refused at once; a lock held across the owner's waits would instead stall a second fiber of the same
// thread, and with it the thread, for good.
class Tx final : public Db {
public:
    explicit Tx(PooledConn conn) : conn_(std::move(conn)), owner_(fiber::Self()) {}

    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override {
        if (auto refused = Refusal()) return Fail(std::move(*refused));
        return conn_.Exec(ctx, sql, params);
    }

    // One round trip: the statements are pipelined; after a failed one the rest fail as aborted.
    std::vector<Result<Rows>> ExecAll(const Context& ctx, std::span<const Statement> statements) override {
        if (statements.size() <= 1) return Db::ExecAll(ctx, statements);
        if (auto refused = Refusal()) {
            std::vector<Result<Rows>> out;
            out.reserve(statements.size());
            for (std::size_t i = 0; i < statements.size(); ++i) out.emplace_back(Fail(*refused));
            return out;
        }
        return conn_.ExecAll(ctx, statements);
    }

    // The batch goes to the server with the COMMIT, in the same round trip.
    Status CommitWith(WriteBatch batch) {
        if (auto refused = Refusal()) return Fail(std::move(*refused));
        at_commit_ = std::move(batch);
        return {};
    }

    Status Commit(const Context& ctx) {
        if (auto refused = Refusal()) return Fail(std::move(*refused));
        Status out;
        if (!at_commit_.empty()) {
            WriteBatch batch = std::move(at_commit_);
            batch.Add({std::string(kCommit), {}}, [](Result<Rows>& r) { return Committed(r); });
            out = batch.Run(ctx, *this);
        } else {
            out = Committed(conn_.Exec(ctx, kCommit));
        }
        Rollback();
        return out;
    }

    // Ends whatever is left open, even when the request is gone, and gives the connection back;
    // one that is not idle afterwards is closed by the pool, which also ends the transaction.
    void Rollback() {
        if (!conn_ || fiber::Self() != owner_) return;
        if (conn_.InTransaction()) (void)conn_.Exec(Context::Background(), "ROLLBACK");
        conn_.Release();
    }

private:
    static constexpr std::string_view kCommit = "COMMIT";

    static Status Committed(const Result<Rows>& r) {
        if (!r) return Fail(r.error());
        // The server ends a failed transaction's COMMIT that way, without an error of its own.
        if (r->command() == "ROLLBACK") return Fail(TransactionAbortedError());
        return {};
    }

    std::optional<Error> Refusal() const {
        if (fiber::Self() != owner_) {
            return Error::Internal("transaction used outside the request that began it");
        }
        if (!conn_) return Error::Internal("transaction has already been committed or rolled back");
        return std::nullopt;
    }

    PooledConn conn_;
    const void* const owner_;
    WriteBatch at_commit_;
};

}  // namespace

Status TxManager::WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
    auto conn = pool_.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    if (auto begun = conn->Exec(ctx, "BEGIN"); !begun) return Fail(begun.error());
    auto tx = std::make_shared<Tx>(std::move(*conn));
    Context carrier = ctx.With<txKeyType>(tx);
    Status result;
    try {
        result = fn(carrier);
    } catch (...) {
        tx->Rollback();
        throw;
    }
    if (!result) {
        tx->Rollback();
        return result;
    }
    return tx->Commit(ctx);
}

Status TxManager::Run(const Context& ctx, WriteBatch& batch) const { return batch.Run(ctx, DbExecutor(pool_)); }

Status TxManager::CommitWith(const Context& ctx, WriteBatch batch) const {
    if (const auto* tx = ctx.Find<txKeyType, std::shared_ptr<Tx>>(); tx != nullptr && *tx != nullptr) {
        return (*tx)->CommitWith(std::move(batch));
    }
    return batch.Run(ctx, DbExecutor(pool_));
}

Db& DBFromContext(const Context& ctx, Db& base) {
    if (const auto* tx = ctx.Find<txKeyType, std::shared_ptr<Tx>>(); tx != nullptr && *tx != nullptr) return **tx;
    return base;
}

}  // namespace kelvora
