#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/master.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The columns an update writes: every member that holds a value (empty text, 0 and false included).
struct LabelChanges {
    std::optional<std::string> Name;
    std::optional<std::string> Color;
};

// Table labels on the shared pool; joins no transaction. Errors are the database's, unwrapped.
class LabelRepository {
public:
    explicit LabelRepository(DbExecutor db) : db_(db) {}

    // Inserts the record; the database makes the id, which is read back into it with the times.
    Status Create(const Context& ctx, Label& record) const;
    // Writes the given columns and updated_at of the row with the id; no row is no error.
    Status Update(const Context& ctx, const Uuid& id, const LabelChanges& changes) const;
    // No row is no error; a refusing foreign key is the database's error.
    Status Delete(const Context& ctx, const Uuid& id) const;
    // All rows, ordered "name ASC".
    Result<std::vector<Label>> List(const Context& ctx) const;
    // The row with the id, or "record not found".
    Result<Label> Get(const Context& ctx, const Uuid& id) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
