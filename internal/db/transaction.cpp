#include "internal/db/transaction.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "internal/db/pool.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora {

std::vector<Result<Rows>> Db::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const auto& st : statements) out.push_back(Exec(ctx, st.sql, st.params));
    return out;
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

    Status Commit(const Context& ctx) {
        if (auto refused = Refusal()) return Fail(std::move(*refused));
        auto r = conn_.Exec(ctx, "COMMIT");
        Status out;
        if (!r) {
            out = Fail(r.error());
        } else if (r->command() == "ROLLBACK") {
            // The server ends a failed transaction's COMMIT that way, without an error of its own.
            out = Fail(Error::Database(
                "ERROR: current transaction is aborted, commands ignored until end of transaction block "
                "(SQLSTATE 25P02)",
                "25P02"));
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
    std::optional<Error> Refusal() const {
        if (fiber::Self() != owner_) {
            return Error::Internal("transaction used outside the request that began it");
        }
        if (!conn_) return Error::Internal("transaction has already been committed or rolled back");
        return std::nullopt;
    }

    PooledConn conn_;
    const void* const owner_;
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

Db& DBFromContext(const Context& ctx, Db& base) {
    if (const auto* tx = ctx.Find<txKeyType, std::shared_ptr<Tx>>(); tx != nullptr && *tx != nullptr) return **tx;
    return base;
}

}  // namespace kelvora
