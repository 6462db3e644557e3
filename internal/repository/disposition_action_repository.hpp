#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/master.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The columns an update writes: every member that holds a value (empty text, 0 and false included).
struct DispositionActionChanges {
    std::optional<std::string> Code;
    std::optional<std::string> Label;
    std::optional<std::string> Description;
    std::optional<bool> RequiresNote;
    std::optional<std::string> GroupName;
    std::optional<std::int64_t> SortOrder;
    std::optional<bool> IsActive;
};

// Table disposition_actions. Errors are the database's, unwrapped.
class DispositionActionRepository {
public:
    virtual ~DispositionActionRepository() = default;

    // Inserts the record; the database makes the id, which is read back into it with the times.
    virtual Status Create(const Context& ctx, DispositionAction& record) const = 0;
    // Writes the given columns and updated_at of the row with the id; no row is no error.
    virtual Status Update(const Context& ctx, const Uuid& id, const DispositionActionChanges& changes) const = 0;
    // No row is no error; a refusing foreign key is the database's error.
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
    // All rows, ordered "sort_order NULLS LAST, label ASC".
    virtual Result<std::vector<DispositionAction>> List(const Context& ctx) const = 0;
    // The row with the id, or "record not found".
    virtual Result<DispositionAction> Get(const Context& ctx, const Uuid& id) const = 0;
};

class DispositionActionRepositoryImpl final : public DispositionActionRepository {
public:
    explicit DispositionActionRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, DispositionAction& record) const override;
    Status Update(const Context& ctx, const Uuid& id, const DispositionActionChanges& changes) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<DispositionAction>> List(const Context& ctx) const override;
    Result<DispositionAction> Get(const Context& ctx, const Uuid& id) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
