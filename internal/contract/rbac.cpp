/*
 * Decodes role and permission requests and writes the matching responses. Roles take their
 * permissions as a list of codes but give them back as full permission objects, so the input and
 * output shapes differ.
 */
#include "internal/contract/rbac.hpp"

namespace kelvora {

void CreatePermissionRequest::Decode(JsonFields& f) { f.Str("code", Code).Str("description", Description); }
void UpdatePermissionRequest::Decode(JsonFields& f) { f.Str("code", Code).Str("description", Description); }

// StrList fills an optional list, which lets later code tell a role sent without
// "permission_codes" from one sent with an empty list.
void CreateRoleRequest::Decode(JsonFields& f) {
    f.Str("name", Name).Str("code", Code).Str("description", Description).StrList("permission_codes", PermissionCodes);
}

void UpdateRoleRequest::Decode(JsonFields& f) {
    f.Str("name", Name).Str("code", Code).Str("description", Description).StrList("permission_codes", PermissionCodes);
}

json::value PermissionResponse::ToJson() const {
    json::object o;
    o.reserve(5);
    o.emplace("id", ID);
    o.emplace("code", Code);
    // Written without a check, so an empty description goes out as empty text and the key is
    // present.
    o.emplace("description", Description);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value RoleWithPermissionsResponse::ToJson() const {
    json::object o;
    o.reserve(7);
    o.emplace("id", ID);
    o.emplace("name", Name);
    o.emplace("code", Code);
    o.emplace("description", Description);
    // Each permission is written by PermissionResponse::ToJson, so its keys match those in the
    // permission list.
    o.emplace("permissions", ToJsonArray(Permissions));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    return o;
}

json::value ListPermissionsResponse::ToJson() const { return json::object{{"permissions", ToJsonArray(Permissions)}}; }
json::value ListRolesResponse::ToJson() const { return json::object{{"roles", ToJsonArray(Roles)}}; }

}  // namespace kelvora
