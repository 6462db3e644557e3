#pragma once

// Transactions: each on a connection of its own, carried by the context to every statement inside it.

#include <functional>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

class Postgres;

class TxManager {
public:
    explicit TxManager(Postgres& pool) : pool_(pool) {}
    virtual ~TxManager() = default;

    // Runs fn inside a new transaction on its own connection. fn gets ctx extended by the
    // transaction; its error rolls back and is returned unchanged, an exception rolls back and
    // propagates, success commits and returns the commit's outcome. Always a new transaction, even
    // when ctx already carries one.
    virtual Status WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const;
    // Runs the batch in the transaction ctx carries (without one, each statement on its own).
    Status Run(const Context& ctx, WriteBatch& batch) const;
    // Leaves the batch to the commit of the transaction ctx carries, which sends it with the COMMIT in one
    // round trip: its readers run before WithTransaction returns, and its failure is the transaction's.
    // Nothing may run in the transaction after it. Without a transaction it runs at once.
    Status CommitWith(const Context& ctx, WriteBatch batch) const;

private:
    Postgres& pool_;
};

}  // namespace kelvora
