// Sign-in, renewal, the token's profile and the guards, over HTTP against the real server.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

// Exercises login, token renewal, the token's profile and the guards on the user routes by sending
// real requests to a server process and comparing statuses, bodies and log lines. A test seeds
// rows through db(), gets a token by logging in or by signing one with MintToken and the server's
// own secret, and sends it through WithAuthorization. Many bodies are compared as whole strings,
// so changing a message, a code or the member order breaks a test. Where the body hides the cause,
// the log is read as well. Some tests change rows or tables after a token is made, so their
// statement order matters.
class IdentityAuthTest : public ServerTest {
protected:
    HttpResponse Login(std::string_view email, std::string_view password) {
        return client().Post("/api/v1/auth/login", LoginBody(email, password));
    }
    // Sends the header value exactly as given, which lets tests pass malformed schemes. A new
    // client is made for each call, so no header set on another client can mix in.
    HttpResponse WithAuthorization(std::string_view method, std::string_view target, std::string_view value) {
        HttpClient c = server().Client();
        return c.Request(method, target, {}, {{"Authorization", std::string(value)}});
    }
    // Compares the whole msg field, not a part of it, so the expected text must include the
    // address where the handler appends one. False means the wait ended without such a line.
    bool Logged(std::string_view msg) {
        return server().WaitForLog([&](const json::object& line) { return Field(line, "msg") == msg; }).has_value();
    }
};

TEST_F(IdentityAuthTest, SignInRenewAndReadProfile) {
    // Both roles grant user.read, so three grants must come out as two codes in the answer.
    CreatedUser ana = CreateUser(db(), {.name = "Ana Lestari",
                                        .departments = {"FIN", "LEG"},
                                        .roles = {{.code = "manager", .name = "Manager", .permissions = {"user.read"}},
                                                  {.code = "clerk", .permissions = {"letter.write", "user.read"}}}});

    HttpResponse login = Login(ana.email, ana.password);
    ASSERT_EQ(login.status, 200) << login.Describe();
    json::value body = login.Json();
    // Keys are compared as a vector, so the order of the members counts as well as their names.
    EXPECT_EQ(Keys(body), (std::vector<std::string>{"success", "data", "errors"}));
    const json::object& data = body.at("data").as_object();
    EXPECT_EQ(Keys(data),
              (std::vector<std::string>{"token", "expires_at", "user", "roles", "permissions", "departments"}));
    const json::object& user = data.at("user").as_object();
    EXPECT_EQ(Keys(user), (std::vector<std::string>{"id", "name", "email", "is_active", "created_at", "updated_at",
                                                    "department_response", "profile"}));
    EXPECT_EQ(user.at("name").as_string(), "Ana Lestari");
    EXPECT_EQ(user.at("department_response").as_array().size(), 2u);
    // The first department has to match by position, because the guards later report a caller's
    // first department.
    EXPECT_EQ(user.at("department_response").as_array()[0].at("id").as_string(), ana.department_ids[0]);
    EXPECT_EQ(data.at("departments"), user.at("department_response"));
    // A multiset ignores order but keeps repeats: if user.read came back once per role, it would
    // hold three entries and fail, where a plain set would hide the duplicate.
    std::multiset<std::string> permissions;  // each code once, in the database's order
    for (const auto& p : data.at("permissions").as_array()) permissions.emplace(p.as_string());
    EXPECT_EQ(permissions, (std::multiset<std::string>{"letter.write", "user.read"}));
    ASSERT_EQ(data.at("roles").as_array().size(), 2u);
    EXPECT_TRUE(Logged("AuthHandler::Login -> Successfully logged in user = " + ana.email));

    // The token carries the identity and the codes, for 24 hours.
    const std::string token(data.at("token").as_string());
    auto claims = VerifyToken(token, server().jwt_secret(), Now());
    // Stops here on a bad token, since the lines below dereference claims.
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    EXPECT_EQ(claims->at("user_id").as_string(), ana.id);
    EXPECT_EQ(claims->at("sub").as_string(), ana.id);
    EXPECT_EQ(claims->at("iss").as_string(), "kelvora-be");
    // Taken as a difference between two claims, so the result does not depend on when the login
    // ran: 24 * 60 * 60 = 86400.
    EXPECT_EQ(claims->at("exp").as_int64() - claims->at("iat").as_int64(), 86400);
    auto expires = ParseRfc3339(data.at("expires_at").as_string());
    ASSERT_TRUE(expires.has_value());
    // The exp claim counts whole seconds while expires_at may carry a fraction, so it is floored
    // first; a time ending in 05.9 compares as 05.
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*expires).time_since_epoch().count(),
              claims->at("exp").as_int64());

    // Renewal answers the bare record, and the user as the id look-up shows it (with roles).
    HttpResponse refresh = WithAuthorization("POST", "/api/v1/auth/refresh", "Bearer " + token);
    ASSERT_EQ(refresh.status, 200) << refresh.Describe();
    json::value renewed = refresh.Json();
    EXPECT_EQ(Keys(renewed),
              (std::vector<std::string>{"token", "expires_at", "user", "roles", "permissions", "departments"}));
    // The login answer's user has no roles member, as its key list above shows, so this tells the
    // two user shapes apart.
    EXPECT_EQ(renewed.at("user").at("roles").as_array().size(), 2u);
    EXPECT_TRUE(Logged("AuthHandler::RefreshToken -> Successfully refreshed token for user = " + ana.email));

    HttpResponse profile = WithAuthorization("GET", "/api/v1/auth/profile", "Bearer " + token);
    ASSERT_EQ(profile.status, 200) << profile.Describe();
    json::value shown = profile.Json();
    EXPECT_EQ(Keys(shown), (std::vector<std::string>{"message", "data"}));
    EXPECT_EQ(shown.at("message").as_string(), "success get user profile");
    EXPECT_EQ(shown.at("data").at("id").as_string(), ana.id);
    EXPECT_EQ(shown.at("data").at("roles").as_array().size(), 2u);

    // The old token stays good after renewal.
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/auth/profile", "Bearer " + token).status, 200);
}

TEST_F(IdentityAuthTest, SignInRefusals) {
    // One active user without roles and one deactivated user; the first is used again for the
    // successful login at the end.
    CreatedUser on = CreateUser(db(), {.roles = {}});
    CreatedUser off = CreateUser(db(), {.is_active = false});
    // The raw string ends just after the opening quote of the message value, and the lambda's
    // second part starts with the closing quote. The message is put in between without escaping,
    // so it must not contain quotes or backslashes.
    const std::string validation_prefix = R"({"error":"validation_error","message":")";
    auto validation = [&](std::string_view message) {
        return validation_prefix + std::string(message) +
               R"(","details":{"entity":"auth_handler","error_code":"303"},"code":400})";
    };
    // The body is plain text rather than a JSON value, so that input which does not parse can be
    // sent too.
    struct Case {
        std::string name, body;
        int status;
        std::string answer;
    };
    // The rows pin the order of the checks. An empty object lacks both fields but reports only the
    // email, so the email is checked first. Spaces and tabs alone count as blank, yet an address
    // with spaces around it is not trimmed for the look-up and gets 401. An unknown address
    // answers just like a wrong password, and deactivation is told only to someone who sent the
    // right password.
    const Case cases[] = {
        {"not json", "{nope", 400, validation("Invalid request body")},
        {"wrong type", R"({"email":5})", 400, validation("Invalid request body")},
        {"empty object", "{}", 400, validation("Email is required")},
        {"blank email", R"({"email":" \t","password":"x"})", 400, validation("Email is required")},
        {"blank password", R"({"email":"a@b.c","password":"   "})", 400, validation("Password is required")},
        {"wrong password", EncodeJson(LoginBody(on.email, "wrong")), 401, AuthError("invalid credentials", 401)},
        {"unknown address", EncodeJson(LoginBody("nobody@example.com", "x")), 401,
         AuthError("invalid credentials", 401)},
        {"address with spaces", EncodeJson(LoginBody(" " + on.email + " ", on.password)), 401,
         AuthError("invalid credentials", 401)},
        {"deactivated, wrong password", EncodeJson(LoginBody(off.email, "wrong")), 401,
         AuthError("invalid credentials", 401)},
        {"deactivated, right password", EncodeJson(LoginBody(off.email, off.password)), 401,
         AuthError("user account is deactivated", 401)},
    };
    for (const auto& c : cases) {
        HttpResponse r = client().Request("POST", "/api/v1/auth/login", c.body);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.body, c.answer) << c.name;
    }
    // The two messages belong to different stages: the first to a body that cannot be read, the
    // second to a login that was refused.
    EXPECT_TRUE(Logged("AuthHandler::Login -> request binding failed"));
    EXPECT_TRUE(Logged("AuthHandler::Login -> Failed to login"));

    // A user without roles signs in with empty lists in the token.
    HttpResponse ok = Login(on.email, on.password);
    ASSERT_EQ(ok.status, 200) << ok.Describe();
    auto claims = VerifyToken(ok.Json().at("data").at("token").as_string(), server().jwt_secret(), Now());
    ASSERT_TRUE(claims.has_value());
    // The claim has to be an empty array, not null or absent, and the single role claim an empty
    // string.
    EXPECT_EQ(json::serialize(claims->at("roles")), "[]");
    EXPECT_EQ(claims->at("role").as_string(), "");
}

TEST_F(IdentityAuthTest, TokenEndpointsRefuseMissingAndBadTokens) {
    CreatedUser ana = CreateUser(db());
    // All three tokens are for the same user and differ only in lifetime or key. A lifetime of
    // minus one second puts the expiry in the past, and the foreign one is signed with a secret
    // the server does not use.
    const std::string good = MintToken(server().jwt_secret(), ana);
    const std::string expired = MintToken(server().jwt_secret(), ana, std::chrono::seconds(-1));
    const std::string foreign = MintToken("some other secret", ana);
    for (std::string_view target : {"/api/v1/auth/refresh", "/api/v1/auth/profile"}) {
        const std::string method = target.ends_with("refresh") ? "POST" : "GET";
        // A fresh client sends no Authorization header at all, the one case WithAuthorization
        // cannot produce.
        HttpClient c = server().Client();
        EXPECT_EQ(c.Request(method, target).body, AuthError("Token is required", 401)) << target;
        // Each value breaks the expected form of the exact word Bearer and one token: no token,
        // lower-case scheme, a third part, another scheme. They are answered as if no token had
        // been sent, even where a valid one is inside.
        for (const std::string& header :
             {std::string("Bearer"), "bearer " + good, "Bearer " + good + " x", "Token " + good}) {
            HttpResponse r = WithAuthorization(method, target, header);
            EXPECT_EQ(r.status, 401) << target << " " << header;
            EXPECT_EQ(r.body, AuthError("Token is required", 401)) << target << " " << header;
        }
        // These have the right header form and fail in verification instead. Only the start of the
        // message is compared, because the rest varies with the cause.
        for (const std::string& token : {expired, foreign, std::string("abc")}) {
            HttpResponse r = WithAuthorization(method, target, "Bearer " + token);
            EXPECT_EQ(r.status, 401) << target;
            EXPECT_TRUE(r.Json().at("message").as_string().starts_with("invalid token: ")) << r.body;
        }
        // The valid token passes on the same route, so the refusals above come from the header or
        // token and not from the user or the route.
        EXPECT_EQ(WithAuthorization(method, target, "Bearer " + good).status, 200) << target;
    }
}

TEST_F(IdentityAuthTest, GuardsAnswerAndAttachTheCaller) {
    // The reader has two departments and the permission the listing asks for; the other user has
    // neither.
    CreatedUser reader =
        CreateUser(db(), {.departments = {"FIN", "LEG"}, .roles = {{.code = "manager", .permissions = {"user.read"}}}});
    CreatedUser plain = CreateUser(db());
    const std::string reader_token = MintToken(server().jwt_secret(), reader);
    const std::string plain_token = MintToken(server().jwt_secret(), plain);

    HttpClient anonymous = server().Client();
    HttpResponse missing = anonymous.Get("/api/v1/users/titles");
    EXPECT_EQ(missing.status, 401);
    EXPECT_EQ(missing.body, GuardError("Authorization token is required", 401));
    // The guard's own refusals need this header too, or a browser would keep a page on another
    // origin from reading the 401.
    EXPECT_EQ(missing.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(missing.Header("Content-Type"), "application/json");
    EXPECT_TRUE(Logged("AuthMiddleware::RequireAuth -> Missing authorization token"));

    HttpResponse invalid = WithAuthorization("GET", "/api/v1/users/titles", "Bearer not.a.token");
    EXPECT_EQ(invalid.body, GuardError("Invalid or expired token", 401));
    // The body gives one general text for a bad token, so the cause can be checked only in the log
    // line's error field.
    auto line = server().WaitForLog(
        [](const json::object& l) { return Field(l, "msg") == "AuthMiddleware::RequireAuth -> Invalid token"; });
    ASSERT_TRUE(line.has_value());
    EXPECT_TRUE(Field(*line, "error").starts_with("invalid token: ")) << Field(*line, "error");

    // The permission guard of the listing.
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users", "Bearer " + plain_token).body,
              GuardError("Insufficient permissions", 403));
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users", "Bearer " + reader_token).status, 200);
    // Permissions come from the token, not from the database.
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users",
                                "Bearer " + MintToken(server().jwt_secret(), reader.id, reader.email, {}, {}))
                  .status,
              403);

    // The caller's first department shadows the header; a user without one gets the empty value.
    for (const auto& [token, want] :
         {std::pair{reader_token, reader.department_ids[0]}, {plain_token, std::string()}}) {
        // A new id for each request lets WaitForStatLine pick out the line of this request among
        // all others.
        const std::string debug_id = NewId();
        HttpClient c = server().Client();
        // The department header carries a random id that belongs to nobody; if it won over the
        // caller's own department, it would show up as DepartmentID below.
        HttpResponse r =
            c.Get("/api/v1/users/titles",
                  {{"Authorization", "Bearer " + token}, {"x_department_id", NewId()}, {"debug-id", debug_id}});
        ASSERT_EQ(r.status, 200) << r.Describe();
        auto stat = server().WaitForStatLine(debug_id);
        ASSERT_TRUE(stat.has_value());
        EXPECT_EQ(Field(*stat, "DepartmentID"), want);
        // The pair holds no user id, so the expected one is chosen by comparing the token.
        EXPECT_EQ(Field(*stat, "UserID"), token == reader_token ? reader.id : plain.id);
    }
    EXPECT_TRUE(Logged("AuthMiddleware::RequireAuth -> User authenticated: " + reader.email));

    // A still-valid token of a user deactivated or removed since is refused on the next request.
    db().Exec("UPDATE users SET is_active = false WHERE id = $1", {reader.id});
    // The guard gives its general text for a deactivated user, while renewal names the reason.
    // Both look at the current row, as the token itself has not changed.
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users/titles", "Bearer " + reader_token).body,
              GuardError("Invalid or expired token", 401));
    EXPECT_EQ(WithAuthorization("POST", "/api/v1/auth/refresh", "Bearer " + reader_token).body,
              AuthError("user account is deactivated", 401));
    // Deletes the row the token points to, which must come after the requests above that needed
    // this user.
    db().Exec("DELETE FROM users WHERE id = $1", {plain.id});
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users/mention", "Bearer " + plain_token).body,
              GuardError("Invalid or expired token", 401));
    HttpResponse gone = WithAuthorization("GET", "/api/v1/auth/profile", "Bearer " + plain_token);
    EXPECT_EQ(gone.status, 401);
    EXPECT_TRUE(gone.Json().at("message").as_string().starts_with("user not found: ")) << gone.body;
}

TEST_F(IdentityAuthTest, DatabaseFailureIsNotAnAuthenticationFailure) {
    CreatedUser ana = CreateUser(db());
    // User and token exist before the rename, so neither can be the cause of the failures that
    // follow.
    const std::string token = MintToken(server().jwt_secret(), ana);
    // The user statements now fail with an error that is not "record not found".
    db().Exec("ALTER TABLE user_department RENAME TO user_department_gone");

    // The token is good, so 401 would wrongly tell the client to sign in again; 503 says the
    // look-up itself failed.
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/users/titles", "Bearer " + token).body,
              GuardError("Service unavailable", 503));
    auto line = server().WaitForLog(
        [](const json::object& l) { return Field(l, "msg") == "AuthMiddleware::RequireAuth -> User lookup failed"; });
    ASSERT_TRUE(line.has_value());
    // The database's error, with the table name, goes to the log only; the body stays general.
    EXPECT_NE(Field(*line, "error").find("user_department"), std::string::npos) << Field(*line, "error");

    const std::string unavailable = AuthError("Service unavailable", 503);
    // The password is right, so this shows the login reporting the failed query rather than
    // invalid credentials.
    EXPECT_EQ(Login(ana.email, ana.password).body, unavailable);
    EXPECT_EQ(WithAuthorization("POST", "/api/v1/auth/refresh", "Bearer " + token).body, unavailable);
    EXPECT_EQ(WithAuthorization("GET", "/api/v1/auth/profile", "Bearer " + token).body, unavailable);
}

// Uses plain TEST because the server is meant to fail at start, so there is no running one to
// share.
TEST(IdentityStartup, EmptyTokenSecretEndsTheProcess) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    ServerOptions options;
    // Quoted, so the YAML value is an empty string; a bare empty value would read as null.
    options.config["jwt.token.secret"] = YamlQuote("");
    // This process exits instead of becoming ready, so the constructor must not wait for
    // readiness.
    options.wait_ready = false;
    ServerProcess server(db, options);
    // The exit is awaited before stderr is read, so the message has been written by then.
    EXPECT_EQ(server.WaitExit(20s), 1);
    EXPECT_NE(server.Stderr().find("Failed to initialize application: jwt token secret is empty"), std::string::npos)
        << server.Stderr();
}

}  // namespace
}  // namespace kelvora::itest
