#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/department.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table departments, read by code for the letter recipients. Takes part in the transaction the
// context carries.
class DepartmentRepository {
public:
    explicit DepartmentRepository(DbExecutor db) : db_(db) {}

    // The department with the code (the lowest id when several share it), or "record not found".
    Result<Department> GetByCode(const Context& ctx, std::string_view code) const;
    // For each code in order, what GetByCode would give; codes without a department are left out.
    // One statement for all codes.
    Result<std::vector<Department>> GetByCodes(const Context& ctx, const std::vector<std::string>& codes) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
