#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/support/database.hpp"

// Tests fill the option records with designated initializers, naming only what they need; g++ 12 would
// warn about every member left to its default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelvora::itest {

namespace json = boost::json;

struct RoleSpec {
    std::string code;
    std::string name;                      // empty: the code
    std::vector<std::string> permissions;  // permission codes
};

struct DepartmentSpec {
    std::string code;
    std::string name;  // empty: "Department <code>"
    std::string path;  // empty: "/<code>"
};

struct UserSpec {
    std::string name = "Test User";
    std::string email;  // empty: a unique address
    std::string password = "Secret-pass-1";
    bool is_active = true;
    bool with_profile = true;              // a user_profiles row with full_name = name
    std::vector<std::string> departments;  // codes, in membership order; created when absent
    std::vector<RoleSpec> roles;           // by code, in assignment order; created when absent
};

struct CreatedUser {
    std::string id;
    std::string name;
    std::string email;
    std::string password;
    std::vector<std::string> department_ids;
    std::vector<std::string> role_ids;
    std::vector<std::string> role_codes;
    std::vector<std::string> permission_codes;  // distinct, in first-seen order
};

// Rows of a user and everything it points to, with plain SQL; existing roles, permissions and departments
// with the same codes are reused (and the permissions listed are added to them).
CreatedUser CreateUser(TestDatabase& db, const UserSpec& spec = {});
// Id of the department with the code; created when absent.
std::string EnsureDepartment(TestDatabase& db, const DepartmentSpec& spec);
// Id of the permission with the code; created when absent.
std::string EnsurePermission(TestDatabase& db, std::string_view code);
// Id of the role with the code, created when absent, holding at least the listed permissions.
std::string EnsureRole(TestDatabase& db, const RoleSpec& spec);
// A unique e-mail address.
std::string UniqueEmail(std::string_view prefix = "user");
// A random version 4 UUID as canonical text.
std::string NewId();

struct TokenSpec {
    std::string user_id;
    std::string email;
    std::vector<std::string> roles;
    std::optional<std::vector<std::string>> permissions = std::vector<std::string>{};  // nullopt: null
    // Relative to now: exp = now + expires_in, nbf = now + not_before, iat = now + issued_at.
    std::chrono::seconds expires_in = std::chrono::hours(24);
    std::chrono::seconds not_before{0};
    std::chrono::seconds issued_at{0};
    std::string issuer = "kelvora-be";
};

// The claims the service writes, in its member order: user_id, email, role (""), roles, permissions, iss,
// sub (= user_id), exp, nbf, iat.
json::object TokenClaims(const TokenSpec& spec);
// HS256 token over any claims.
std::string SignToken(std::string_view secret, const json::object& claims);
std::string MintToken(std::string_view secret, const TokenSpec& spec);
std::string MintToken(std::string_view secret, std::string_view user_id, std::string_view email,
                      const std::vector<std::string>& roles = {}, const std::vector<std::string>& permissions = {},
                      std::chrono::seconds expires_in = std::chrono::hours(24));
// A token for a created user with its role and permission codes.
std::string MintToken(std::string_view secret, const CreatedUser& user,
                      std::chrono::seconds expires_in = std::chrono::hours(24));

// Rows where the kept inbox receipts or their per-user counts differ from what the recipients and the
// letters make them (0 when in step).
long long ReceiptInboxMismatches(TestDatabase& db);

}  // namespace kelvora::itest
