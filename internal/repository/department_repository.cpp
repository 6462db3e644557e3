/*
 * Reads departments by code through the record helpers, either a single one or a batch arranged in
 * the order of the requested codes.
 */
#include "internal/repository/department_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereCode = "code = $1";
constexpr std::string_view kWhereCodes = "code = ANY($1)";
constexpr std::string_view kOrderId = "id";

}  // namespace

Result<Department> DepartmentRepositoryImpl::GetByCode(const Context& ctx, std::string_view code) const {
    return record::First(db_, ctx, tables::Departments(), kWhereCode, {Param(code)});
}

Result<std::vector<Department>> DepartmentRepositoryImpl::GetByCodes(const Context& ctx,
                                                                     const std::vector<std::string>& codes) const {
    // No codes gives an empty list without running a statement.
    if (codes.empty()) return std::vector<Department>{};
    auto rows = record::Find(db_, ctx, tables::Departments(),
                             {.where = kWhereCodes, .params = {ArrayParam(codes)}, .order_by = kOrderId});
    if (!rows) return Fail(rows.error());
    std::vector<Department> out;
    // Going through the codes, not the rows, sets the result order: codes B, A, B over rows A (id
    // 1), B (id 2) and B (id 5) give ids 2, 1, 2.
    for (const auto& code : codes) {
        // Rows come in id order, so the first with the code is the one a single read would take.
        for (const auto& d : *rows) {
            if (d.Code == code) {
                // Copied rather than moved, since a repeated code needs the same row again.
                out.push_back(d);
                break;
            }
        }
    }
    return out;
}

}  // namespace kelvora
