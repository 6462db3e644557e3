// The caller's profile and password changes over HTTP.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Checks over HTTP how a caller's profile row is created, merged and read back, and how a password
// change is refused or accepted. Requests go out with the caller's own token, and results are
// compared with the answers, with later reads and with the rows in the database. Steps within a
// test build on each other: each profile update starts from what the last one stored, and the
// refused password changes must leave the hash untouched before one succeeds. One test sends two
// first updates at once to show that they end in a single row.
std::string ValidationError(std::string_view text, std::string_view error_code) {
    return R"({"error":")" + std::string(text) +
           R"(","message":"","details":{"entity":"user_validator","error_code":")" + std::string(error_code) +
           R"("},"code":400})";
}

class IdentityProfileTest : public ServerTest {
protected:
    // The data of a success envelope.
    static json::object Data(const HttpResponse& r) {
        // A wrong status is recorded but does not stop the function, because the ASSERT macros
        // cannot be used in a function that returns a value.
        EXPECT_EQ(r.status, 200) << r.Describe();
        json::value body = r.Json();
        EXPECT_EQ(Keys(body), (std::vector<std::string>{"success", "data", "errors"}));
        // Returned by value, since body ends with this call.
        return body.at("data").as_object();
    }
};

TEST_F(IdentityProfileTest, FirstUpdateCreatesThenMerges) {
    CreatedUser ana = CreateUser(db(), {.with_profile = false, .roles = {{.code = "clerk"}}});
    HttpClient api = ClientFor(ana);

    // Reading does not create the row; the first PUT does.
    EXPECT_EQ(api.Get("/api/v1/users/profile").body, PlainError("record not found", 500));

    // An empty object is enough to create the row, and the values checked below are the defaults.
    // Fields without one, such as display_name and phone, are left out of the answer instead of
    // being shown as null.
    json::object created = Data(api.Put("/api/v1/users/profile", json::object{}));
    EXPECT_EQ(Keys(created), (std::vector<std::string>{"user_id", "full_name", "timezone", "locale", "preferences",
                                                       "notification_prefs", "created_at", "updated_at", "roles"}));
    EXPECT_EQ(created.at("user_id").as_string(), ana.id);
    EXPECT_EQ(created.at("full_name").as_string(), "");
    EXPECT_EQ(created.at("timezone").as_string(), "Asia/Jakarta");
    EXPECT_EQ(created.at("locale").as_string(), "id-ID");
    EXPECT_EQ(json::serialize(created.at("preferences")), "{}");
    EXPECT_EQ(json::serialize(created.at("notification_prefs")), "{}");
    // An update answers null here even though the user has a role; the GET below returns the role.
    EXPECT_TRUE(created.at("roles").is_null());

    json::object read = Data(api.Get("/api/v1/users/profile"));
    EXPECT_EQ(read.at("roles").as_array().size(), 1u);
    EXPECT_EQ(read.at("roles").as_array()[0].at("code"), "clerk");
    // An equal creation time shows that the GET found the row made by the PUT.
    EXPECT_EQ(read.at("created_at"), created.at("created_at"));

    json::object first =
        Data(api.Put("/api/v1/users/profile", json::object{{"full_name", "Ana L"},
                                                           {"display_name", "ana"},
                                                           {"phone", "0812"},
                                                           {"preferences", json::object{{"theme", "dark"}}}}));
    EXPECT_EQ(first.at("display_name"), "ana");
    // null leaves a field, the empty text sets it, a new zone keeps everything else.
    json::object second =
        Data(api.Put("/api/v1/users/profile",
                     json::object{{"display_name", nullptr}, {"phone", ""}, {"timezone", "Europe/Berlin"}}));
    EXPECT_EQ(second.at("full_name"), "Ana L");
    EXPECT_EQ(second.at("display_name"), "ana");
    EXPECT_EQ(second.at("phone"), "");
    EXPECT_EQ(second.at("timezone"), "Europe/Berlin");
    EXPECT_EQ(second.at("locale"), "id-ID");
    EXPECT_EQ(json::serialize(second.at("preferences")), R"({"theme":"dark"})");
    EXPECT_EQ(second.at("created_at"), created.at("created_at"));
    EXPECT_NE(second.at("updated_at"), first.at("updated_at"));
    EXPECT_TRUE(second.at("roles").is_null());
    // The answer is the row as stored.
    EXPECT_EQ(Data(api.Get("/api/v1/users/profile")).at("updated_at"), second.at("updated_at"));
    EXPECT_EQ(db().Scalar("SELECT phone FROM user_profiles WHERE user_id = $1", {ana.id}), "");
    // The directory shows the profile's full name.
    HttpResponse me = api.Get("/api/v1/users/mention?search=");
    EXPECT_NE(me.body.find(R"("name":"Ana L")"), std::string::npos) << me.body;

    // Preferences must be an object, so an array or a string is refused. Wrong types, an empty
    // body and broken JSON share one answer.
    for (const std::string body : {R"({"preferences":[1]})", R"({"preferences":"dark"})", R"({"bio":7})", "", "nope"}) {
        HttpResponse r = api.Request("PUT", "/api/v1/users/profile", body);
        EXPECT_EQ(r.body, ValidationError("Invalid request body", "303")) << body;
    }
    // Too long for the column: the database's refusal.
    HttpResponse too_long = api.Put("/api/v1/users/profile", json::object{{"locale", std::string(17, 'x')}});
    EXPECT_EQ(too_long.status, 500);
    EXPECT_NE(too_long.body.find("22001"), std::string::npos) << too_long.body;
}

TEST_F(IdentityProfileTest, OverlappingFirstUpdatesBothSucceed) {
    // Two requests overlap only by chance, so the race is tried ten times, each with a new user,
    // because only a first update has to create the row.
    for (int round = 0; round < 10; ++round) {
        CreatedUser user = CreateUser(db(), {.with_profile = false});
        const std::string token = MintToken(server().jwt_secret(), user);
        int statuses[2] = {0, 0};
        std::vector<std::thread> writers;
        for (int i = 0; i < 2; ++i) {
            // The index is captured by value because the loop changes it while the thread runs.
            // Each thread has its own client and writes only its own slot, and the slots are read
            // after the joins, so no lock is needed.
            writers.emplace_back([&, i] {
                HttpClient c = server().Client();
                c.SetBearer(token);
                statuses[i] = c.Put("/api/v1/users/profile", json::object{{i == 0 ? "phone" : "bio", "set"}}).status;
            });
        }
        for (auto& w : writers) w.join();
        EXPECT_EQ(statuses[0], 200) << round;
        EXPECT_EQ(statuses[1], 200) << round;
        // Two successes are not enough: the later writer must have updated the first one's row and
        // not added a second.
        EXPECT_EQ(db().Count("SELECT count(*) FROM user_profiles WHERE user_id = $1", {user.id}), 1);
    }
}

TEST_F(IdentityProfileTest, PasswordChange) {
    CreatedUser ana = CreateUser(db(), {.password = "old-secret-1"});
    CreatedUser other = CreateUser(db());
    HttpClient api = ClientFor(ana);
    const std::string mine = "/api/v1/users/" + ana.id + "/password";
    // Kept from before the refusals, to prove afterwards that none of them changed the hash.
    const std::string stored = *db().Scalar("SELECT password_hash FROM users WHERE id = $1", {ana.id});

    struct Case {
        std::string target, body;
        int status;
        std::string answer;
    };
    // Each row fails one check, and some show which comes first. The first two send an empty
    // object but report the id, so the id is checked before the fields. Eight spaces are long
    // enough but count as missing, seven characters are one short, and reusing the current
    // password is refused. A wrong current password answers 500, not 400 or 401.
    const Case cases[] = {
        {"/api/v1/users/abc/password", "{}", 400, ValidationError("Invalid user ID", "310")},
        {"/api/v1/users/00000000-0000-0000-0000-000000000000/password", "{}", 400,
         ValidationError("user_id is required", "303")},
        {"/api/v1/users/" + other.id + "/password",
         R"({"current_password":"old-secret-1","new_password":"new-secret-1"})", 403, PlainError("Forbidden", 403)},
        {mine, "{broken", 400, ValidationError("Invalid request body", "303")},
        {mine, R"({"new_password":"new-secret-1"})", 400, ValidationError("current_password is required", "303")},
        {mine, R"({"current_password":"old-secret-1","new_password":"        "})", 400,
         ValidationError("new_password is required", "303")},
        {mine, R"({"current_password":"old-secret-1","new_password":"1234567"})", 400,
         ValidationError("new_password must be at least 8 characters", "310")},
        {mine, R"({"current_password":"old-secret-1","new_password":"old-secret-1"})", 400,
         ValidationError("new password must be different from current password", "310")},
        {mine, R"({"current_password":"wrong-secret","new_password":"new-secret-1"})", 500,
         PlainError("current password is incorrect", 500)},
    };
    for (const auto& c : cases) {
        HttpResponse r = api.Request("PUT", c.target, c.body);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.body;
        EXPECT_EQ(r.body, c.answer) << c.target << " " << c.body;
    }
    // More than bcrypt can take is refused, never silently cut.
    HttpResponse too_long =
        api.Put(mine, json::object{{"current_password", "old-secret-1"}, {"new_password", std::string(73, 'p')}});
    EXPECT_EQ(too_long.status, 500);
    EXPECT_TRUE(too_long.Json().at("error").as_string().starts_with("failed to hash new password: ")) << too_long.body;
    EXPECT_EQ(db().Scalar("SELECT password_hash FROM users WHERE id = $1", {ana.id}), stored);  // nothing changed

    // Two spaces and six letters pass the length rule.
    HttpResponse changed =
        api.Put(mine, json::object{{"current_password", "old-secret-1"}, {"new_password", "  abcdef"}});
    ASSERT_EQ(changed.status, 200) << changed.Describe();
    EXPECT_EQ(changed.body, R"({"message":"Password changed successfully"})");
    const std::string hash = *db().Scalar("SELECT password_hash FROM users WHERE id = $1", {ana.id});
    EXPECT_TRUE(hash.starts_with("$2")) << hash;
    // The cost stands between dollar signs in a bcrypt hash; 10 means 2^10 = 1024 rounds.
    EXPECT_NE(hash.find("$10$"), std::string::npos) << hash;

    // A separate client without a token, so these logins rest on the password alone.
    HttpClient anonymous = server().Client();
    auto login = [&](std::string_view password) {
        return anonymous.Post("/api/v1/auth/login", json::object{{"email", ana.email}, {"password", password}}).status;
    };
    EXPECT_EQ(login("old-secret-1"), 401);
    EXPECT_EQ(login("  abcdef"), 200);
    // Tokens issued before stay valid.
    EXPECT_EQ(api.Get("/api/v1/users/titles").status, 200);
}

}  // namespace
}  // namespace kelvora::itest
