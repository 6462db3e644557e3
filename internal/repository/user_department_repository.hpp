#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Table user_department (memberships).
class UserDepartmentRepository {
public:
    virtual ~UserDepartmentRepository() = default;

    // The current memberships (removed_at IS NULL) in the departments, in the database's order; an
    // empty list issues nothing.
    virtual Result<std::vector<userDepartmentRow>> ListActiveByDepartmentIDs(
        const Context& ctx, const std::vector<Uuid>& department_ids) const = 0;
};

class UserDepartmentRepositoryImpl final : public UserDepartmentRepository {
public:
    explicit UserDepartmentRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<userDepartmentRow>> ListActiveByDepartmentIDs(
        const Context& ctx, const std::vector<Uuid>& department_ids) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
