#include "internal/repository/letter_tables.hpp"

#include "internal/repository/tables.hpp"

namespace kelvora::letter_tables {

ParamValue NullableArray(const std::vector<std::optional<std::string>>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        if (!items[i]) {
            out += "NULL";
            continue;
        }
        out += '"';
        for (char c : *items[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

Status LoadProfiles(Db& db, const Context& ctx, std::vector<User>& users) {
    return record::LoadRelation(
        db, ctx, tables::UserProfiles(), "user_id", users, [](const User& u) { return u.ID; },
        [](const UserProfile& p) { return p.UserID; },
        [](User& u, std::vector<UserProfile> rows) {
            if (!rows.empty()) u.Profile = std::move(rows.front());
        });
}

}  // namespace kelvora::letter_tables
