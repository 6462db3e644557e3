/*
 * Seeds the test database by direct SQL and signs tokens, so that a test can start from a known
 * account without going through the routes. CreateUser ties the seeding together: it makes sure
 * that the departments, roles and permissions it names exist, links them to the new user, and
 * returns the ids, codes and plain password. That result can be handed to MintToken, which turns
 * it into claims and signs them. A failure to hash, to sign or to get an expected id is thrown as
 * std::runtime_error. The last function checks the stored inbox receipts against the recipient
 * rows they should agree with.
 */
#include "integration/support/data.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora::itest {
namespace {

// Unwraps a value that must be there; the text in the exception names what was missing, so a
// seeding problem shows up where it happens.
std::string Required(const std::optional<std::string>& value, std::string_view what) {
    if (!value) throw std::runtime_error("NULL where " + std::string(what) + " was expected");
    return *value;
}

}  // namespace

std::string NewId() { return UuidText(NewUuid()); }

// The atomic counter keeps addresses distinct within the process, even across threads. The first 8
// characters of a new id make a clash with another process on the same database unlikely.
std::string UniqueEmail(std::string_view prefix) {
    static std::atomic<unsigned> counter{0};
    return std::string(prefix) + "." + std::to_string(++counter) + "." + NewId().substr(0, 8) + "@example.test";
}

// Finds the department by code and inserts it only if there is none. An existing row is returned
// as it is, and the name and path in the spec are then ignored; if several rows share the code,
// the oldest is taken.
std::string EnsureDepartment(TestDatabase& db, const DepartmentSpec& spec) {
    if (auto rows = db.Exec("SELECT id FROM departments WHERE code = $1 ORDER BY created_at LIMIT 1", {spec.code});
        !rows.empty()) {
        return Required(rows[0][0], "a department id");
    }
    // An empty name or path is derived from the code: "HR" gives "Department HR" and "/HR".
    const std::string name = spec.name.empty() ? "Department " + spec.code : spec.name;
    const std::string path = spec.path.empty() ? "/" + spec.code : spec.path;
    return Required(db.Scalar("INSERT INTO departments (name, code, path, created_at, updated_at) "
                              "VALUES ($1, $2, $3, now(), now()) RETURNING id",
                              {name, spec.code, path}),
                    "a department id");
}

// The update on conflict changes nothing but is needed: with DO NOTHING an existing code would
// yield no row, and RETURNING would give no id. The stored description stays as it was.
std::string EnsurePermission(TestDatabase& db, std::string_view code) {
    return Required(db.Scalar("INSERT INTO permissions (code, description, created_at, updated_at) "
                              "VALUES ($1, $2, now(), now()) "
                              "ON CONFLICT (code) DO UPDATE SET code = EXCLUDED.code RETURNING id",
                              {code, "Permission " + std::string(code)}),
                    "a permission id");
}

// Gets the id with the same upsert as EnsurePermission, then adds the listed permissions.
// Permissions an existing role already has are never taken away, so a role code reused with a
// shorter list keeps the earlier ones.
std::string EnsureRole(TestDatabase& db, const RoleSpec& spec) {
    const std::string role_id =
        Required(db.Scalar("INSERT INTO roles (name, code, description, created_at, updated_at) "
                           "VALUES ($1, $2, $3, now(), now()) "
                           "ON CONFLICT (code) DO UPDATE SET code = EXCLUDED.code RETURNING id",
                           {spec.name.empty() ? spec.code : spec.name, spec.code, "Role " + spec.code}),
                 "a role id");
    for (const auto& permission : spec.permissions) {
        db.Exec("INSERT INTO role_permissions (role_id, permission_id) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                {role_id, EnsurePermission(db, permission)});
    }
    return role_id;
}

// The user row is written first because the profile, department and role rows carry its id. Only
// the hash is stored; the plain password is kept in the result so that a test can sign in with it.
CreatedUser CreateUser(TestDatabase& db, const UserSpec& spec) {
    CreatedUser user;
    user.id = NewId();
    user.name = spec.name;
    user.email = spec.email.empty() ? UniqueEmail() : spec.email;
    user.password = spec.password;
    auto hash = HashPassword(spec.password);
    if (!hash) throw std::runtime_error("cannot hash the password: " + hash.error().message());

    db.Exec(
        "INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at) "
        "VALUES ($1, $2, $3, $4, $5, now(), now())",
        {user.id, spec.name, user.email, *hash, spec.is_active});
    if (spec.with_profile) {
        db.Exec("INSERT INTO user_profiles (user_id, full_name, created_at, updated_at) VALUES ($1, $2, now(), now())",
                {user.id, spec.name});
    }
    for (const auto& code : spec.departments) {
        // Only the code is given, so a department created here gets the default name and path.
        const std::string dept = EnsureDepartment(db, DepartmentSpec{code, "", ""});
        // Distinct creation times keep the membership order readable by created_at.
        db.Exec(
            "INSERT INTO user_department (user_id, department_id, created_at) "
            "VALUES ($1, $2, clock_timestamp())",
            {user.id, dept});
        user.department_ids.push_back(dept);
    }
    for (const auto& role : spec.roles) {
        const std::string role_id = EnsureRole(db, role);
        // clock_timestamp() moves on even within one transaction, where now() would give every
        // role the same time.
        db.Exec("INSERT INTO user_role (user_id, role_id, created_at) VALUES ($1, $2, clock_timestamp())",
                {user.id, role_id});
        user.role_ids.push_back(role_id);
        user.role_codes.push_back(role.code);
        for (const auto& p : role.permissions) {
            // Collects each permission once, in the order first seen: roles with {a, b} and {b, c}
            // give a, b, c. The list comes from the spec, so permissions that an existing role
            // already had in the database are not in it.
            if (std::find(user.permission_codes.begin(), user.permission_codes.end(), p) ==
                user.permission_codes.end()) {
                user.permission_codes.push_back(p);
            }
        }
    }
    return user;
}

json::object TokenClaims(const TokenSpec& spec) {
    // The clock is read once, so the three time claims are offsets from the same second.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    json::array roles;
    for (const auto& r : spec.roles) roles.emplace_back(r);
    // An unset list is sent as null, while a list that is set but empty becomes an empty array.
    json::value permissions = nullptr;
    if (spec.permissions) {
        json::array list;
        for (const auto& p : *spec.permissions) list.emplace_back(p);
        permissions = std::move(list);
    }
    json::object claims;
    claims["user_id"] = spec.user_id;
    claims["email"] = spec.email;
    claims["role"] = "";
    claims["roles"] = std::move(roles);
    claims["permissions"] = std::move(permissions);
    claims["iss"] = spec.issuer;
    claims["sub"] = spec.user_id;
    // The offsets may be negative: with now at 1000, expires_in of -60 gives 940, a token that has
    // already expired.
    claims["exp"] = now + spec.expires_in.count();
    claims["nbf"] = now + spec.not_before.count();
    claims["iat"] = now + spec.issued_at.count();
    return claims;
}

// Takes any claims, so a test can change or remove members from TokenClaims before signing.
std::string SignToken(std::string_view secret, const json::object& claims) {
    auto token = SignHS256(claims, secret);
    if (!token) throw std::runtime_error("cannot sign a token: " + token.error().message());
    return *token;
}

std::string MintToken(std::string_view secret, const TokenSpec& spec) { return SignToken(secret, TokenClaims(spec)); }

// The permissions are always set here, so an empty vector becomes an empty array and never null.
// Issuer, not-before and issued-at keep the defaults of TokenSpec.
std::string MintToken(std::string_view secret, std::string_view user_id, std::string_view email,
                      const std::vector<std::string>& roles, const std::vector<std::string>& permissions,
                      std::chrono::seconds expires_in) {
    TokenSpec spec;
    spec.user_id = user_id;
    spec.email = email;
    spec.roles = roles;
    spec.permissions = permissions;
    spec.expires_in = expires_in;
    return MintToken(secret, spec);
}

// Uses the codes collected when the user was created; later changes to the roles in the database
// do not reach the token.
std::string MintToken(std::string_view secret, const CreatedUser& user, std::chrono::seconds expires_in) {
    return MintToken(secret, user.id, user.email, user.role_codes, user.permission_codes, expires_in);
}

// Returns 0 when the stored receipts and their counters agree with the recipient rows. A receipt
// with one wrong column counts as 2, because it is missing on one side and surplus on the other.
long long ReceiptInboxMismatches(TestDatabase& db) {
    // Several recipient rows of one user and letter make one receipt, with the earliest read time
    // and the latest completion; min and max skip NULL, so one read row is enough. EXCEPT ALL also
    // reveals a receipt stored twice. Counter rows that are all zero are left out, since a user
    // without receipts has no row in "counted" to compare with.
    return db.Count(
        "WITH actual AS (SELECT r.recipient_user_id, r.letter_id, l.created_at, l.due_date, min(r.read_at), "
        "                       max(r.completed_at), min(r.status) "
        "                FROM letter_incoming_recipients r "
        "                JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS NULL "
        "                WHERE r.recipient_user_id IS NOT NULL "
        "                GROUP BY r.recipient_user_id, r.letter_id, l.created_at, l.due_date), "
        "     kept AS (SELECT user_id, letter_id, created_at, due_date, read_at, completed_at, status "
        "              FROM letter_inbox_receipts), "
        "     counted AS (SELECT user_id, count(*) AS receipts, count(*) FILTER (WHERE read_at IS NULL) AS unread, "
        "                        count(*) FILTER (WHERE completed_at IS NULL) AS open "
        "                 FROM letter_inbox_receipts GROUP BY user_id), "
        "     counts AS (SELECT user_id, receipts, unread, open FROM letter_inbox_receipt_counts "
        "                WHERE receipts <> 0 OR unread <> 0 OR open <> 0) "
        "SELECT (SELECT count(*) FROM ((SELECT * FROM actual EXCEPT ALL SELECT * FROM kept) "
        "                              UNION ALL (SELECT * FROM kept EXCEPT ALL SELECT * FROM actual)) a) + "
        "       (SELECT count(*) FROM ((SELECT * FROM counted EXCEPT SELECT * FROM counts) "
        "                              UNION ALL (SELECT * FROM counts EXCEPT SELECT * FROM counted)) b)");
}

}  // namespace kelvora::itest
