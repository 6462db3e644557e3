/*
 * Turns a list of departments into (user, department) pairs with one query over the memberships.
 */
#include "internal/repository/user_department_repository.hpp"

namespace kelvora {

namespace {

// The columns are read by position below: user_id is 0, department_id is 1.
constexpr std::string_view kListActive =
    "SELECT user_id, department_id FROM user_department WHERE department_id = ANY($1) AND removed_at IS NULL";

}  // namespace

Result<std::vector<userDepartmentRow>> UserDepartmentRepositoryImpl::ListActiveByDepartmentIDs(
    const Context& ctx, const std::vector<Uuid>& department_ids) const {
    std::vector<userDepartmentRow> out;
    if (department_ids.empty()) return out;
    auto rows = db_.Exec(ctx, kListActive, {ArrayParam(department_ids)});
    if (!rows) return Fail(rows.error());
    // Sized up front, so row r goes to index r; a value that cannot be read fails the whole call.
    out.resize(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto user = rows->Get<Uuid>(r, 0);
        if (!user) return Fail(user.error());
        auto department = rows->Get<Uuid>(r, 1);
        if (!department) return Fail(department.error());
        out[static_cast<std::size_t>(r)] = {*user, *department};
    }
    return out;
}

}  // namespace kelvora
