#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table user_department (memberships). Takes part in the transaction the context carries.
class UserDepartmentRepository {
public:
    explicit UserDepartmentRepository(DbExecutor db) : db_(db) {}

    // The current memberships (removed_at IS NULL) in the departments, in the database's order; an
    // empty list issues nothing.
    Result<std::vector<userDepartmentRow>> ListActiveByDepartmentIDs(const Context& ctx,
                                                                     const std::vector<Uuid>& department_ids) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
