#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/department.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table departments, read by code for the letter recipients.
class DepartmentRepository {
public:
    virtual ~DepartmentRepository() = default;

    // The department with the code (the lowest id when several share it), or "record not found".
    virtual Result<Department> GetByCode(const Context& ctx, std::string_view code) const = 0;
    // For each code in order, what GetByCode would give; codes without a department are left out.
    // One statement for all codes.
    virtual Result<std::vector<Department>> GetByCodes(const Context& ctx,
                                                       const std::vector<std::string>& codes) const = 0;
};

class DepartmentRepositoryImpl final : public DepartmentRepository {
public:
    explicit DepartmentRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<Department> GetByCode(const Context& ctx, std::string_view code) const override;
    Result<std::vector<Department>> GetByCodes(const Context& ctx,
                                               const std::vector<std::string>& codes) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
