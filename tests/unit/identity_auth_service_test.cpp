/*
 * Exercises login, token checking, renewal and access extraction against a user directory kept in
 * memory, so no database is needed. A test first fills the directory through Add, then logs in to
 * get a signed token and passes that token back to the service, which looks the user up again by
 * id. The service and the test work on the same directory object, so a user who is edited, removed
 * or made unreadable between two calls changes the answer for a token already issued. Tokens that
 * a login would not produce are built by hand from the same claims type.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "internal/service/auth_service.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"

namespace kelvora {
namespace {

// Signing secret handed to the service and also used by the tests to sign or verify tokens
// themselves. The two sides must agree, or a well-formed token fails with a signature error.
constexpr std::string_view kSecret = "unit-test-secret";

// A directory held in memory; `failure` makes every look-up fail like a database outage.
class FakeDirectory final : public UserProcessor {
public:
    // Keyed by the exact address, with no folding of case or trimming of blanks. Entries of a
    // std::map stay in place on insertion, so the reference that Add returns survives later calls
    // of Add for other addresses.
    std::map<std::string, User> by_email;
    std::optional<Error> failure;
    // These two flags fail one list look-up each and are independent of `failure`, which the list
    // look-ups do not consult. A test can thus let the user be found while the lists cannot be
    // read.
    bool roles_fail = false;
    bool permissions_fail = false;
    // Both lists are handed out whatever user id is asked for, so they cannot differ between two
    // users of the same test.
    std::vector<RoleResponse> roles;
    std::vector<std::string> permissions;

    // Stores a hash of the password, since login has to match the plain text against it. The
    // result refers to the stored entry and not to the local copy, so a test can edit the
    // directory through it. Adding an address a second time overwrites the entry and gives it a
    // new ID.
    User& Add(std::string email, std::string_view password, bool active = true) {
        User u;
        u.ID = NewUuid();
        u.Name = "Name of " + email;
        u.Email = email;
        u.PasswordHash = *HashPassword(password);
        u.IsActive = active;
        u.CreatedAt = u.UpdatedAt = Now();
        return by_email[email] = u;
    }

    // Walks the whole map because the id is not its key. Unlike the e-mail look-up, it fills in
    // roles and departments.
    Result<UserResponse> GetUserByID(const Context&, const Uuid& id) override {
        // An outage carries the same leading words as a missing user, so the service has to judge
        // by the kind of error and not by the text.
        if (failure) return Fail(failure->Wrap("user not found"));
        for (auto& [email, u] : by_email) {
            if (u.ID == id) {
                UserResponse r;
                r.ID = u.ID;
                r.Email = u.Email;
                r.IsActive = u.IsActive;
                r.Roles = roles;
                for (const auto& d : u.Departments) r.Departments.push_back({d.ID, d.Name, d.Code, d.Path});
                return r;
            }
        }
        return Fail(Error::NotFound().Wrap("user not found"));
    }
    // Built on the entity look-up, so `failure` and the exact match apply here too. Roles and
    // departments stay unset.
    Result<UserResponse> GetUserByEmail(const Context& ctx, const std::string& email) override {
        auto u = GetUserEntityByEmail(ctx, email);
        if (!u) return Fail(u.error());
        UserResponse r;
        r.ID = u->ID;
        r.Email = u->Email;
        r.IsActive = u->IsActive;
        return r;
    }
    // The one look-up here that returns the stored entity with its password hash. It hands out a
    // copy, so later edits of the directory do not reach a result already returned.
    Result<User> GetUserEntityByEmail(const Context&, const std::string& email) override {
        ++entity_lookups;
        if (failure) return Fail(failure->Wrap("user not found"));
        auto it = by_email.find(email);
        if (it == by_email.end()) return Fail(Error::NotFound().Wrap("user not found"));
        return it->second;
    }
    Result<std::vector<RoleResponse>> GetUserRoles(const Context&, const Uuid&) override {
        if (roles_fail) return Fail(Error::Database("ERROR: boom (SQLSTATE XX000)", "XX000"));
        return roles;
    }
    Result<std::vector<std::string>> GetUserPermissionCodes(const Context&, const Uuid&) override {
        if (permissions_fail) return Fail(Error::Database("ERROR: boom (SQLSTATE XX000)", "XX000"));
        return permissions;
    }
    // The remaining overrides complete the interface with empty results; they neither read the map
    // nor heed `failure`.
    Result<UserListResult> ListUsersWithFilters(const Context&, const ListUsersRequest&) override { return {}; }
    Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context&, const std::optional<std::string>&,
                                                               std::int64_t) override {
        return {};
    }
    Result<UserProfileResponse> GetUserProfile(const Context&, const Uuid&) override { return {}; }
    Result<UserProfileResponse> UpdateUserProfile(const Context&, const Uuid&,
                                                  const UpdateUserProfileRequest&) override {
        return {};
    }
    Status ChangePassword(const Context&, const Uuid&, const ChangePasswordRequest&) override { return {}; }

    int entity_lookups = 0;
};

// A new fixture is built for each test, so users and flags do not carry over. The directory is
// declared before the service because members are constructed in that order and the service takes
// the directory in its constructor.
class AuthServiceTest : public ::testing::Test {
protected:
    FakeDirectory directory;
    AuthServiceImpl service{directory, std::string(kSecret), kTokenTTL};

    Result<LoginResponse> Login(std::string email, std::string password) {
        return service.Login(Context(), LoginRequest{std::move(email), std::move(password)});
    }
};

TEST_F(AuthServiceTest, LoginIssuesTokenWithClaimsInOrder) {
    User& u = directory.Add("ana@example.com", "correct horse");
    directory.roles = {{NewUuid(), "Administrator", "admin"}, {NewUuid(), "Manager", "manager"}};
    directory.permissions = {"user.read", "letter.write"};

    // Cut to whole seconds because iat has no fraction. With a login at 10.7 iat is 10, and an
    // uncut 10.7 would make the later comparison fail.
    const auto before = std::chrono::floor<std::chrono::seconds>(Now());
    auto response = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(response.has_value()) << response.error().message();

    auto claims = VerifyToken(response->Token, kSecret, Now());
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    std::vector<std::string> keys;
    for (const auto& kv : *claims) keys.emplace_back(kv.key());
    // Comparing the whole key list pins the order as well as the set: a claim that is added,
    // dropped or moved fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "role", "roles", "permissions", "iss", "sub", "exp",
                                              "nbf", "iat"}));
    EXPECT_EQ(claims->at("user_id").as_string(), UuidText(u.ID));
    EXPECT_EQ(claims->at("sub").as_string(), UuidText(u.ID));
    EXPECT_EQ(claims->at("email").as_string(), "ana@example.com");
    // The single role claim is empty even though two roles were assigned; their codes travel in
    // roles.
    EXPECT_EQ(claims->at("role").as_string(), "");
    EXPECT_EQ(json::serialize(claims->at("roles")), R"(["admin","manager"])");  // codes, not names
    EXPECT_EQ(json::serialize(claims->at("permissions")), R"(["user.read","letter.write"])");
    EXPECT_EQ(claims->at("iss").as_string(), "kelvora-be");

    // exp is the expiry cut to whole seconds; expires_at keeps the fraction.
    const std::int64_t iat = claims->at("iat").as_int64();
    EXPECT_GE(iat, before.time_since_epoch().count());
    EXPECT_EQ(claims->at("nbf").as_int64(), iat);
    EXPECT_EQ(claims->at("exp").as_int64(),
              std::chrono::floor<std::chrono::seconds>(response->ExpiresAt).time_since_epoch().count());
    // Both values are whole seconds, so cutting can shift their difference by one. For example,
    // 100.9 and 86501.0 lie 86400.1 apart, yet give 86401 after cutting.
    EXPECT_NEAR(static_cast<double>(claims->at("exp").as_int64() - iat), 86400.0, 1.0);

    const json::value body = response->ToJson();
    EXPECT_FALSE(body.at("user").as_object().contains("roles"));  // the e-mail look-up promises none
    EXPECT_EQ(body.at("roles").as_array().size(), 2u);
    // The user was added without departments, which shows as null, whereas an empty role list is
    // written as [].
    EXPECT_TRUE(body.at("departments").is_null());
}

TEST_F(AuthServiceTest, LoginRefusals) {
    directory.Add("on@example.com", "right password");
    directory.Add("off@example.com", "right password", /*active=*/false);
    struct Case {
        std::string email, password, message;
    };
    const Case cases[] = {
        {"on@example.com", "wrong password", "invalid credentials"},
        {"nobody@example.com", "right password", "invalid credentials"},
        {" on@example.com ", "right password", "invalid credentials"},  // looked up as sent
        {"ON@example.com", "right password", "invalid credentials"},    // the address is exact
        // The account's state is told only to someone holding its password.
        {"off@example.com", "wrong password", "invalid credentials"},
        {"off@example.com", "right password", "user account is deactivated"},
    };
    for (const auto& c : cases) {
        auto response = Login(c.email, c.password);
        ASSERT_FALSE(response.has_value()) << c.email;
        EXPECT_EQ(response.error().message(), c.message) << c.email << " / " << c.password;
        EXPECT_EQ(response.error().kind(), ErrorKind::kUnauthorized) << c.email;
    }
}

TEST_F(AuthServiceTest, OutageIsNotAnAuthenticationFailure) {
    User& u = directory.Add("ana@example.com", "correct horse");
    // The token has to be issued before the outage is set, since a login itself needs the
    // directory.
    auto token = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(token.has_value());

    // From here the user look-ups fail. The four entry points must report this as unavailable;
    // reported as unauthorized, it would look to a client like a bad token, although the token is
    // still good.
    directory.failure = Error::Database("ERROR: terminating connection (SQLSTATE 57P01)", "57P01");
    auto login = Login("ana@example.com", "correct horse");
    ASSERT_FALSE(login.has_value());
    EXPECT_EQ(login.error().kind(), ErrorKind::kUnavailable);
    auto validated = service.ValidateToken(token->Token);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().kind(), ErrorKind::kUnavailable);
    auto refreshed = service.RefreshToken(Context(), token->Token);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().kind(), ErrorKind::kUnavailable);
    auto guarded = service.AuthenticateToken(Context::Background(), token->Token);
    ASSERT_FALSE(guarded.has_value());
    EXPECT_EQ(guarded.error().kind(), ErrorKind::kUnavailable);

    // A user that is gone stays a plain refusal.
    directory.failure.reset();
    // The variable u refers to the entry erased here, so nothing after this line may read it. The
    // token still names the id of the removed user.
    directory.by_email.erase(u.Email);
    validated = service.ValidateToken(token->Token);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().kind(), ErrorKind::kUnauthorized);
    // The prefix comes from the directory's wrapped error, while its not-found kind has been
    // turned into unauthorized.
    EXPECT_TRUE(validated.error().message().starts_with("user not found: ")) << validated.error().message();
    EXPECT_EQ(service.AuthenticateToken(Context::Background(), token->Token).error().kind(), ErrorKind::kUnauthorized);
}

TEST_F(AuthServiceTest, LoginGoesOnWhenAccessListsCannotBeRead) {
    directory.Add("ana@example.com", "correct horse");
    // The user is still found and the password still matches; just the two list look-ups fail, and
    // neither may stop the login.
    directory.roles_fail = directory.permissions_fail = true;
    auto response = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(response.has_value()) << response.error().message();
    const json::value body = response->ToJson();
    // Null tells the client that the list could not be read, while [] would say that the user has
    // no entries.
    EXPECT_TRUE(body.at("roles").is_null());
    EXPECT_TRUE(body.at("permissions").is_null());
    auto claims = VerifyToken(response->Token, kSecret, Now());
    ASSERT_TRUE(claims.has_value());
    // In the token an unreadable role list becomes an empty array, but unreadable permissions stay
    // null, so a reader of the claims has to accept null there.
    EXPECT_EQ(json::serialize(claims->at("roles")), "[]");
    EXPECT_TRUE(claims->at("permissions").is_null());
}

TEST_F(AuthServiceTest, UserWithoutRolesGetsEmptyLists) {
    directory.Add("ana@example.com", "correct horse");
    auto response = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(response.has_value());
    // The look-ups succeed with empty lists here, and extraction yields empty lists as well, not
    // an error.
    auto access = service.ExtractAccess(response->Token);
    ASSERT_TRUE(access.has_value());
    EXPECT_TRUE(access->Roles.empty());
    EXPECT_TRUE(access->Permissions.empty());
    EXPECT_EQ(json::serialize(response->ToJson().at("roles")), "[]");
}

// Tokens that must not pass, with the start of the reason the service gives.
TEST_F(AuthServiceTest, TokenRefusals) {
    User& u = directory.Add("ana@example.com", "correct horse");
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
    // Fills in claims for a user who exists and is active, so a refusal can come from the token
    // alone. The start time also serves as the time of issue.
    auto claims = [&](std::int64_t nbf, std::int64_t exp) {
        Claims c;
        c.UserID = c.Subject = UuidText(u.ID);
        c.Email = u.Email;
        c.Issuer = "kelvora-be";
        c.IssuedAt = c.NotBefore = nbf;
        c.ExpiresAt = exp;
        return c.ToJson();
    };
    // Joins header, payload and signature with a header of the test's choice, which the signing
    // helper takes no argument for. The signature is appended as given, without encoding; when it
    // is empty, the last dot still stays.
    auto forge = [](std::string_view header, const json::object& body, std::string_view signature) {
        return Base64UrlEncode(header) + "." + Base64UrlEncode(EncodeJson(body)) + "." + std::string(signature);
    };
    struct Case {
        std::string name, token, reason;
    };
    // The expired row ends just one second before now, which leaves no room for a generous grace
    // period. In the row that is not yet valid, the end lies after the start, so the start time is
    // the one thing wrong. For the garbage row just the common prefix is compared.
    const Case cases[] = {
        {"expired", *SignHS256(claims(now - 90000, now - 1), kSecret), "invalid token: token is expired"},
        {"not yet valid", *SignHS256(claims(now + 3600, now + 90000), kSecret),
         "invalid token: token is not valid yet"},
        {"wrong secret", *SignHS256(claims(now, now + 3600), "another secret"), "invalid token: signature is invalid"},
        {"alg none", forge(R"({"alg":"none","typ":"JWT"})", claims(now, now + 3600), ""),
         "invalid token: unexpected signing method: none"},
        {"RS256", forge(R"({"alg":"RS256","typ":"JWT"})", claims(now, now + 3600), "c2ln"),
         "invalid token: unexpected signing method: RS256"},
        {"garbage", "not-a-token", "invalid token: "},
    };
    // Validation, renewal and the guard must give the same reason for a token; for ExtractAccess
    // just the refusal is checked.
    for (const auto& c : cases) {
        auto validated = service.ValidateToken(c.token);
        ASSERT_FALSE(validated.has_value()) << c.name;
        EXPECT_TRUE(validated.error().message().starts_with(c.reason)) << c.name << ": " << validated.error().message();
        EXPECT_EQ(validated.error().kind(), ErrorKind::kUnauthorized) << c.name;
        auto refreshed = service.RefreshToken(Context(), c.token);
        ASSERT_FALSE(refreshed.has_value()) << c.name;
        EXPECT_TRUE(refreshed.error().message().starts_with(c.reason)) << c.name;
        EXPECT_FALSE(service.ExtractAccess(c.token).has_value()) << c.name;
        auto guarded = service.AuthenticateToken(Context::Background(), c.token);
        ASSERT_FALSE(guarded.has_value()) << c.name;
        EXPECT_TRUE(guarded.error().message().starts_with(c.reason)) << c.name;
    }
}

TEST_F(AuthServiceTest, AuthenticateTokenGivesTheGuardsCaller) {
    User& u = directory.Add("ana@example.com", "correct horse");
    // Writing through u changes the stored entry. Two departments are set so that the test can
    // show that the first one is taken.
    u.Departments = {Department{NewUuid(), "Finance", "FIN", "/fin"}, Department{NewUuid(), "Legal", "", "/legal"}};
    auto token = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(token.has_value());
    auto caller = service.AuthenticateToken(Context::Background(), token->Token);
    ASSERT_TRUE(caller.has_value()) << caller.error().message();
    EXPECT_EQ(caller->ID, u.ID);
    EXPECT_EQ(caller->Email, "ana@example.com");
    EXPECT_EQ(caller->DepartmentID, u.Departments[0].ID);
    // The same token now yields no department, so the department is read from the directory at
    // each call and not from the token.
    u.Departments.clear();
    EXPECT_FALSE(service.AuthenticateToken(Context::Background(), token->Token)->DepartmentID.has_value());
}

TEST_F(AuthServiceTest, RefreshIssuesNewTokenAndKeepsTheOld) {
    directory.Add("ana@example.com", "correct horse");
    directory.roles = {{NewUuid(), "Manager", "manager"}};
    auto first = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(first.has_value());
    auto second = service.RefreshToken(Context(), first->Token);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // Renewal does not withdraw the token it was given; both must pass afterwards.
    EXPECT_TRUE(service.ValidateToken(first->Token).has_value());
    EXPECT_TRUE(service.ValidateToken(second->Token).has_value());
    // Renewal shows the user as the id look-up returns it, roles included.
    EXPECT_EQ(second->ToJson().at("user").at("roles").as_array().size(), 1u);
}

TEST_F(AuthServiceTest, DeactivatedUserIsRefusedWithValidToken) {
    directory.Add("ana@example.com", "correct horse");
    auto token = Login("ana@example.com", "correct horse");
    ASSERT_TRUE(token.has_value());
    // The token itself is unchanged and unexpired. The account state is looked up at each use, so
    // clearing this flag is enough to have it refused. The address must match exactly, since a
    // missing key would create a blank user here.
    directory.by_email["ana@example.com"].IsActive = false;
    auto validated = service.ValidateToken(token->Token);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().message(), "user account is deactivated");
    auto refreshed = service.RefreshToken(Context(), token->Token);
    ASSERT_FALSE(refreshed.has_value());
    EXPECT_EQ(refreshed.error().message(), "user account is deactivated");
    auto guarded = service.AuthenticateToken(Context::Background(), token->Token);
    ASSERT_FALSE(guarded.has_value());
    EXPECT_EQ(guarded.error().message(), "user account is deactivated");
}

TEST(AuthServiceHS512Test, AcceptsOtherHmacAlgorithmsWithTheSecret) {
    FakeDirectory directory;
    // The user has to exist because validation looks it up. Add needs some password to hash, but
    // this test does not log in.
    User& u = directory.Add("ana@example.com", "pw-unused");
    AuthServiceImpl service(directory, std::string(kSecret), kTokenTTL);
    // HS512 is accepted for verification even though the service signs HS256.
    const std::int64_t now = std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
    // Issuer, subject and e-mail are left as the type sets them and the token still passes; the
    // user is found through UserID.
    Claims c;
    c.UserID = UuidText(u.ID);
    c.Roles = {"manager"};
    c.Permissions = std::vector<std::string>{"user.read"};
    c.ExpiresAt = now + 60;
    const std::string header = Base64UrlEncode(R"({"alg":"HS512","typ":"JWT"})");
    // The MAC covers the encoded text with its dot, not the raw JSON, so this same string is first
    // signed and then sent.
    const std::string input = header + "." + Base64UrlEncode(EncodeJson(c.ToJson()));
    // SHA-512 yields 64 bytes, which fill this buffer exactly; HMAC writes the actual length to
    // len.
    unsigned char mac[64];
    unsigned int len = 0;
    HMAC(EVP_sha512(), kSecret.data(), static_cast<int>(kSecret.size()),
         reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
    // The MAC is binary and may contain zero bytes, so its length is passed along instead of
    // relying on a terminator.
    const std::string token = input + "." + Base64UrlEncode(std::string_view(reinterpret_cast<char*>(mac), len));
    EXPECT_TRUE(service.ValidateToken(token).has_value());
    // The directory holds no roles or permissions in this test, so the lists checked below can
    // come from the token alone.
    auto access = service.ExtractAccess(token);
    ASSERT_TRUE(access.has_value());
    EXPECT_EQ(access->Permissions, std::vector<std::string>{"user.read"});
    EXPECT_EQ(access->Roles, std::vector<std::string>{"manager"});
}

}  // namespace
}  // namespace kelvora
