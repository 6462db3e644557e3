#include "internal/contract/user.hpp"

namespace kelvora {

json::value RoleResponse::ToJson() const { return json::object{{"id", UuidText(ID)}, {"name", Name}, {"code", Code}}; }

json::value DepartmentResponse::ToJson() const {
    return json::object{{"id", UuidText(ID)}, {"name", Name}, {"code", Code}, {"path", Path}};
}

json::value RolesJson(const std::vector<RoleResponse>& roles) {
    json::array out;
    out.reserve(roles.size());
    for (const auto& r : roles) out.push_back(r.ToJson());
    return out;
}

json::value DepartmentsJson(const std::vector<DepartmentResponse>& departments) {
    if (departments.empty()) return nullptr;
    json::array out;
    out.reserve(departments.size());
    for (const auto& d : departments) out.push_back(d.ToJson());
    return out;
}

json::value UsersJson(const std::vector<UserResponse>& users) {
    json::array out;
    out.reserve(users.size());
    for (const auto& u : users) out.push_back(u.ToJson());
    return out;
}

namespace {
void EmplaceIf(json::object& o, std::string_view key, const std::optional<std::string>& v) {
    if (v) o.emplace(key, *v);
}
json::value MapOrNull(const std::optional<json::object>& m) { return m ? json::value(*m) : json::value(nullptr); }
}  // namespace

json::value UserProfileResponse::ToJson() const {
    json::object o;
    o.reserve(16);
    o.emplace("user_id", UuidText(UserID));
    o.emplace("full_name", FullName);
    EmplaceIf(o, "display_name", DisplayName);
    EmplaceIf(o, "phone", Phone);
    EmplaceIf(o, "avatar_url", AvatarURL);
    EmplaceIf(o, "job_title", JobTitle);
    EmplaceIf(o, "employee_no", EmployeeNo);
    EmplaceIf(o, "bio", Bio);
    o.emplace("timezone", Timezone);
    o.emplace("locale", Locale);
    o.emplace("preferences", MapOrNull(Preferences));
    o.emplace("notification_prefs", MapOrNull(NotificationPrefs));
    if (LastSeenAt) o.emplace("last_seen_at", TimeJson(*LastSeenAt));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    o.emplace("roles", Roles ? RolesJson(*Roles) : json::value(nullptr));
    return o;
}

json::value UserResponse::ToJson() const {
    json::object o;
    o.reserve(9);
    o.emplace("id", UuidText(ID));
    o.emplace("name", Name);
    o.emplace("email", Email);
    o.emplace("is_active", IsActive);
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    if (!Roles.empty()) o.emplace("roles", RolesJson(Roles));
    o.emplace("department_response", DepartmentsJson(Departments));
    if (Profile) o.emplace("profile", Profile->ToJson());
    return o;
}

json::value TitleResponse::ToJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("id", UuidText(ID));
    o.emplace("name", Name);
    EmplaceIf(o, "code", Code);
    EmplaceIf(o, "description", Description);
    return o;
}

json::value ListTitlesResponse::ToJson() const {
    json::array titles;
    titles.reserve(Titles.size());
    for (const auto& t : Titles) titles.push_back(t.ToJson());
    return json::object{{"titles", std::move(titles)}};
}

json::value ListUsersResponse::ToJson() const {
    json::object o;
    o.emplace("users", UsersJson(Users));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value MentionUsersResponse::ToJson() const {
    json::object o;
    o.emplace("users", UsersJson(Users));
    o.emplace("count", Count);
    return o;
}

void UpdateUserProfileRequest::Decode(JsonFields& f) {
    f.Str("full_name", FullName)
        .Str("display_name", DisplayName)
        .Str("phone", Phone)
        .Str("avatar_url", AvatarURL)
        .Str("job_title", JobTitle)
        .Str("employee_no", EmployeeNo)
        .Str("bio", Bio)
        .Str("timezone", Timezone)
        .Str("locale", Locale)
        .Map("preferences", Preferences)
        .Map("notification_prefs", NotificationPrefs);
}

void ChangePasswordRequest::Decode(JsonFields& f) {
    f.Str("current_password", CurrentPassword).Str("new_password", NewPassword);
}

namespace {
void AppendRecord(std::string& out, const json::value& v) {
    switch (v.kind()) {
        case json::kind::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& kv : v.get_object()) {
                if (!first) out.push_back(' ');
                first = false;
                out.append(kv.key());
                out.push_back(':');
                AppendRecord(out, kv.value());
            }
            out.push_back('}');
            break;
        }
        case json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(' ');
                first = false;
                AppendRecord(out, e);
            }
            out.push_back(']');
            break;
        }
        case json::kind::string:
            out.append(v.get_string());
            break;
        case json::kind::null:
            out.append("<nil>");
            break;
        default:
            out.append(json::serialize(v));
    }
}
}  // namespace

std::string FormatRecord(const json::value& value) {
    std::string out;
    AppendRecord(out, value);
    return out;
}

}  // namespace kelvora
