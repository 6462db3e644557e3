/*
 * Converts sign-in data and token claims between structs and JSON. Claims go both ways: ToJson and
 * FromJson use the same member names, so a name changed in one must change in the other. The small
 * readers above them never fail but fall back to an empty text, an empty list or 0, so a caller
 * cannot tell a missing member from an empty one, except for permissions.
 */
#include "internal/contract/auth.hpp"

namespace kelvora {

void LoginRequest::Decode(JsonFields& f) { f.Str("email", Email).Str("password", Password); }

namespace {
json::value TextsJson(const std::vector<std::string>& texts) {
    json::array out;
    out.reserve(texts.size());
    for (const auto& t : texts) out.emplace_back(t);
    return out;
}

std::vector<std::string> TextsFrom(const json::value* v) {
    std::vector<std::string> out;
    if (v == nullptr || !v->is_array()) return out;
    for (const auto& e : v->get_array()) {
        // Elements that are not texts are skipped, so ["a", 1, "b"] gives "a" and "b".
        if (e.is_string()) out.emplace_back(e.get_string());
    }
    return out;
}

std::string TextFrom(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end() || !it->value().is_string()) return {};
    return std::string(it->value().get_string());
}

std::int64_t IntFrom(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    if (it == o.end()) return 0;
    // A parsed number can be held in any of three forms; a time written as 1.7e9 arrives as a
    // double and reads as 1700000000.
    if (it->value().is_int64()) return it->value().get_int64();
    if (it->value().is_uint64()) return static_cast<std::int64_t>(it->value().get_uint64());
    if (it->value().is_double()) return static_cast<std::int64_t>(it->value().get_double());
    return 0;
}
}  // namespace

json::value LoginResponse::ToJson() const {
    json::object o;
    o.reserve(6);
    o.emplace("token", Token);
    o.emplace("expires_at", TimeJson(ExpiresAt));
    o.emplace("user", User.ToJson());
    o.emplace("roles", Roles ? RolesJson(*Roles) : json::value(nullptr));
    o.emplace("permissions", Permissions ? TextsJson(*Permissions) : json::value(nullptr));
    o.emplace("departments", DepartmentsJson(Departments));
    return o;
}

json::object Claims::ToJson() const {
    json::object o;
    o.reserve(10);
    o.emplace("user_id", UserID);
    o.emplace("email", Email);
    o.emplace("role", Role);
    o.emplace("roles", TextsJson(Roles));
    // Null and [] differ: null says the permissions are unknown, [] that there are none.
    o.emplace("permissions", Permissions ? TextsJson(*Permissions) : json::value(nullptr));
    o.emplace("iss", Issuer);
    o.emplace("sub", Subject);
    o.emplace("exp", ExpiresAt);
    o.emplace("nbf", NotBefore);
    o.emplace("iat", IssuedAt);
    return o;
}

Claims Claims::FromJson(const json::object& object) {
    Claims c;
    c.UserID = TextFrom(object, "user_id");
    c.Email = TextFrom(object, "email");
    c.Role = TextFrom(object, "role");
    c.Roles = TextsFrom(object.if_contains("roles"));
    // Set only for an array, so null or a missing member stays unset and [] becomes an empty list,
    // matching what ToJson writes.
    if (const json::value* p = object.if_contains("permissions"); p != nullptr && p->is_array()) {
        c.Permissions = TextsFrom(p);
    }
    c.Issuer = TextFrom(object, "iss");
    c.Subject = TextFrom(object, "sub");
    c.ExpiresAt = IntFrom(object, "exp");
    c.NotBefore = IntFrom(object, "nbf");
    c.IssuedAt = IntFrom(object, "iat");
    return c;
}

}  // namespace kelvora
