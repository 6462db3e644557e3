/*
 * Turns users and the records around them into the JSON of the answers, and fills the profile and
 * password requests from the fields of a decoded body. Answers are built from the inside out: a
 * list writes its users, and a user writes its roles, departments and profile through the same
 * functions that serve them elsewhere. Each ToJson decides for itself whether a missing value
 * drops its key or is written as null, and clients see that difference. FormatRecord works on the
 * finished JSON and renders it as plain text.
 */
#include "internal/contract/user.hpp"

namespace kelvora {

json::value RoleResponse::ToJson() const { return json::object{{"id", UuidText(ID)}, {"name", Name}, {"code", Code}}; }

json::value DepartmentResponse::ToJson() const {
    return json::object{{"id", UuidText(ID)}, {"name", Name}, {"code", Code}, {"path", Path}};
}

json::value RolesJson(const std::vector<RoleResponse>& roles) { return ToJsonArray(roles); }

json::value DepartmentsJson(const std::vector<DepartmentResponse>& departments) {
    // Only the value becomes null: UserResponse still writes the key, whereas it drops the key of
    // an empty role list.
    if (departments.empty()) return nullptr;
    return ToJsonArray(departments);
}

json::value UsersJson(const std::vector<UserResponse>& users) { return ToJsonArray(users); }

namespace {
// An absent map becomes null while a present but empty one stays {}, so the two remain distinct to
// the client.
json::value MapOrNull(const std::optional<json::object>& m) { return m ? json::value(*m) : json::value(nullptr); }
}  // namespace

json::value UserProfileResponse::ToJson() const {
    json::object o;
    // Sixteen is the number of keys when every optional one is set, so the object need not grow
    // while it is filled.
    o.reserve(16);
    o.emplace("user_id", UuidText(UserID));
    o.emplace("full_name", FullName);
    EmplaceIfSet(o, "display_name", DisplayName);
    EmplaceIfSet(o, "phone", Phone);
    EmplaceIfSet(o, "avatar_url", AvatarURL);
    EmplaceIfSet(o, "job_title", JobTitle);
    EmplaceIfSet(o, "employee_no", EmployeeNo);
    EmplaceIfSet(o, "bio", Bio);
    o.emplace("timezone", Timezone);
    o.emplace("locale", Locale);
    o.emplace("preferences", MapOrNull(Preferences));
    o.emplace("notification_prefs", MapOrNull(NotificationPrefs));
    if (LastSeenAt) o.emplace("last_seen_at", TimeJson(*LastSeenAt));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    // Three cases differ here: unset roles give null, while a set list goes through RolesJson even
    // when it is empty.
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
    EmplaceIfSet(o, "code", Code);
    EmplaceIfSet(o, "description", Description);
    return o;
}

json::value ListTitlesResponse::ToJson() const { return json::object{{"titles", ToJsonArray(Titles)}}; }

json::value ListUsersResponse::ToJson() const {
    json::object o;
    o.emplace("users", UsersJson(Users));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value MentionUsersResponse::ToJson() const {
    json::object o;
    o.emplace("users", UsersJson(Users));
    // Taken from the struct, not derived from the users here, so whoever fills it must set the
    // count as well.
    o.emplace("count", Count);
    return o;
}

// The keys are the ones UserProfileResponse::ToJson writes for the same members, so renaming one
// here means renaming it there too.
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

// Both members are plain strings with no unset state, so once decoded they cannot tell a missing
// key from an empty text.
void ChangePasswordRequest::Decode(JsonFields& f) {
    f.Str("current_password", CurrentPassword).Str("new_password", NewPassword);
}

namespace {
// Walks the value recursively and appends to one shared buffer. Texts are neither quoted nor
// escaped, so the result is for reading and cannot be parsed back: {"name":"A
// b","tags":["x",null],"n":3} becomes {name:A b tags:[x <nil>] n:3}.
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
            // Numbers and booleans are left, and their JSON text already reads as wanted.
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
