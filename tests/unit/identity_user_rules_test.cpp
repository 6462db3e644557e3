/*
 * Tests rules for user records that need no database: reading the list query, validating requests,
 * shaping responses, merging profile updates and printing records. Reading and validating are
 * split: ReadListUsersQuery falls back to a default when a number doesn't parse but keeps one such
 * as page -3, and UserValidatorImpl turns that down with a message and a code. The last test calls
 * the handler directly, with a service that counts its calls, to show that a request without a
 * caller ends in a 401.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/appcontext/context_info.hpp"
#include "internal/contract/user.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/http/response.hpp"
#include "internal/transformer/user_transformer.hpp"
#include "internal/validator/user_validator.hpp"

namespace kelvora {
namespace {

ListUsersRequest FromQuery(std::string query) {
    HttpContext c(
        HttpRequest{
            .method = "GET", .path = "/api/v1/users", .raw_path = "/api/v1/users", .raw_query = std::move(query)},
        Context());
    return ReadListUsersQuery(c);
}

TEST(UserListQuery, ReadsParametersThatParse) {
    ListUsersRequest r = FromQuery("");
    EXPECT_EQ(r.Page, 1);
    EXPECT_EQ(r.Limit, 10);
    // For IsActive this asks whether a value is present, not whether it is true, so a default of
    // false would fail here too.
    EXPECT_FALSE(r.Role || r.RoleCode || r.Search || r.IsActive);

    // %2B is an encoded plus sign, which would mean a blank if written plainly in a query; the
    // limit is read as +20, hence 20. The text abc is no number and leaves the page at 1.
    r = FromQuery("page=abc&limit=%2B20");
    EXPECT_EQ(r.Page, 1);
    EXPECT_EQ(r.Limit, 20);
    r = FromQuery("page=-3&limit=");
    EXPECT_EQ(r.Page, -3);
    EXPECT_EQ(r.Limit, 10);
    r = FromQuery("page=99999999999999999999");  // out of range: ignored
    EXPECT_EQ(r.Page, 1);

    // role fills RoleCode as well, unless role_code brings its own value.
    r = FromQuery("role=admin");
    EXPECT_EQ(r.Role, "admin");
    EXPECT_EQ(r.RoleCode, "admin");
    r = FromQuery("role=admin&role_code=auditor");
    EXPECT_EQ(r.RoleCode, "auditor");
    r = FromQuery("role=&search=an");
    EXPECT_FALSE(r.Role.has_value());
    EXPECT_EQ(r.Search, "an");

    // The words count in small letters, in capitals or with a capital first letter. Another mix
    // such as tRUE leaves the filter unset, which is not the same as false.
    const std::pair<std::string, std::optional<bool>> actives[] = {
        {"1", true},      {"t", true},      {"T", true},           {"TRUE", true},         {"true", true},
        {"True", true},   {"0", false},     {"f", false},          {"F", false},           {"FALSE", false},
        {"false", false}, {"False", false}, {"yes", std::nullopt}, {"tRUE", std::nullopt}, {"", std::nullopt},
    };
    for (const auto& [text, want] : actives) EXPECT_EQ(FromQuery("is_active=" + text).IsActive, want) << text;
}

TEST(UserValidator, ListRequestTable) {
    UserValidatorImpl v;
    struct Case {
        // The upper bound is inclusive: limit 100 passes and 101 fails. The role filter knows a
        // fixed set of names, where manager passes but auditor and Admin don't.
        std::int64_t page, limit;
        std::optional<std::string> role;
        std::string message;
    };
    const Case cases[] = {
        {1, 10, std::nullopt, ""},
        {1, 100, "manager", ""},
        {0, 10, std::nullopt, "page must be greater than 0"},
        {-1, 0, std::nullopt, "page must be greater than 0"},  // first failure wins
        {1, -5, std::nullopt, "limit must be greater than 0"},
        {1, 101, std::nullopt, "limit cannot exceed 100"},
        {1, 10, "auditor", "invalid user role filter"},
        {1, 10, "Admin", "invalid user role filter"},
    };
    for (const auto& c : cases) {
        ListUsersRequest r;
        r.Page = c.page;
        r.Limit = c.limit;
        r.Role = c.role;
        ValidationResult got = v.ValidateListUsersRequest(r);
        EXPECT_EQ(got.Message, c.message) << c.page << "/" << c.limit;
        // Code 310 goes with a value that is present but not allowed; a missing or blank one gives
        // 303, as in the password table.
        EXPECT_EQ(got.Code, c.message.empty() ? "" : "310");
    }
}

TEST(UserValidator, PasswordRulesTable) {
    UserValidatorImpl v;
    struct Case {
        // Blankness is checked before length: eight spaces are long enough and still count as no
        // password, and the two Unicode spaces, five bytes together, get the same message and not
        // the one about length. The lower bound is inclusive, so abcdefg fails with 7 bytes and
        // the entries of 8 pass.
        std::string current, next, message, code;
    };
    const Case cases[] = {
        {"old-secret", "new-secret", "", ""},
        {"  \t", "new-secret", "current_password is required", "303"},
        {"old-secret", "        ", "new_password is required", "303"},
        {"old-secret", "\xC2\xA0\xE3\x80\x80", "new_password is required", "303"},  // Unicode spaces
        {"old-secret", "abcdefg", "new_password must be at least 8 characters", "310"},
        {"old-secret", "  abcdef", "", ""},                          // spaces count towards the length
        {"old-secret", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "", ""},  // 8 bytes, 4 characters
        {"same-secret", "same-secret", "new password must be different from current password", "310"},
        {"old-secret", std::string(200, 'x'), "", ""},  // no upper bound here
    };
    for (const auto& c : cases) {
        ValidationResult got = v.ValidateChangePasswordRequest({c.current, c.next});
        EXPECT_EQ(got.Message, c.message) << c.next;
        EXPECT_EQ(got.Code, c.code) << c.next;
    }
    EXPECT_EQ(v.ValidateUserID(kNilUuid).Message, "user_id is required");
    EXPECT_EQ(v.ValidateUserID(kNilUuid).Code, "303");
    EXPECT_TRUE(v.ValidateUserID(NewUuid()).ok());
}

User SampleUser() {
    User u;
    u.ID = NewUuid();
    u.Name = "Anna Stored";
    u.Email = "anna@example.com";
    u.IsActive = true;
    u.CreatedAt = u.UpdatedAt = Now();
    return u;
}

TEST(UserTransformer, ResponseShape) {
    User u = SampleUser();
    json::object bare = EntityToContract(u).ToJson().as_object();
    EXPECT_EQ(bare.at("name").as_string(), "Anna Stored");
    EXPECT_FALSE(bare.contains("roles"));
    EXPECT_FALSE(bare.contains("profile"));
    EXPECT_TRUE(bare.at("department_response").is_null());
    // The keys are compared as a list, so their order is fixed along with their names.
    std::vector<std::string> keys;
    for (const auto& kv : bare) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "email", "is_active", "created_at", "updated_at",
                                              "department_response"}));

    UserProfile p;
    p.UserID = u.ID;
    p.FullName = "";  // an empty full name falls back to users.name
    p.Timezone = "Asia/Jakarta";
    p.Locale = "id-ID";
    p.Preferences = json::object{};
    p.DisplayName = "";
    u.Profile = p;
    u.Departments = {Department{NewUuid(), "Finance", "", "/finance", Now(), Now()}};
    UserResponse r = EntityToContract(u);
    EXPECT_EQ(r.Name, "Anna Stored");
    json::object full = r.ToJson().as_object();
    ASSERT_TRUE(full.contains("profile"));
    // Absent values take two forms here: roles and notification_prefs keep their key with null,
    // while phone and last_seen_at lose the key. A change from one form to the other alters what
    // clients receive.
    const json::object& profile = full.at("profile").as_object();
    EXPECT_TRUE(profile.at("roles").is_null());
    EXPECT_EQ(profile.at("display_name").as_string(), "");  // empty text is a value
    EXPECT_FALSE(profile.contains("phone"));                // null is left out
    EXPECT_FALSE(profile.contains("last_seen_at"));
    EXPECT_TRUE(profile.at("notification_prefs").is_null());  // an absent map
    EXPECT_EQ(json::serialize(full.at("department_response")),
              R"([{"id":")" + UuidText(u.Departments[0].ID) + R"(","name":"Finance","code":"","path":"/finance"}])");

    u.Profile->FullName = "Anna Profile";
    EXPECT_EQ(EntityToContract(u).Name, "Anna Profile");
    // The cast picks the overload for pointers, which must answer a null user with no response
    // instead of following the pointer.
    EXPECT_FALSE(EntityToContract(static_cast<const User*>(nullptr)).has_value());
}

TEST(ProfileMerge, CarriedKeysWinOthersStay) {
    auto decode = [](std::string_view body) { return DecodeJsonBody<UpdateUserProfileRequest>(body); };

    UserProfile existing;
    existing.UserID = NewUuid();
    existing.FullName = "Anna";
    existing.DisplayName = "anna";
    existing.Phone = "123";
    existing.Timezone = "Asia/Jakarta";
    existing.Preferences = json::object{{"theme", "dark"}};
    existing.CreatedAt = Now();

    // Each key tries one rule: a null, an empty text, a key in different case, an empty object and
    // a key that the request type doesn't know, which is ignored. FullName isn't carried and so
    // must stay Anna.
    auto request = decode(R"({"display_name":null,"phone":"","Timezone":"Europe/Berlin","preferences":{},"extra":1})");
    ASSERT_TRUE(request.has_value());
    UserProfile merged = ProfileUpdateToEntity(*request, &existing, existing.UserID);
    EXPECT_EQ(merged.FullName, "Anna");
    EXPECT_EQ(merged.DisplayName, "anna");          // null leaves it
    EXPECT_EQ(merged.Phone, "");                    // the empty text sets it
    EXPECT_EQ(merged.Timezone, "Europe/Berlin");    // keys match regardless of case
    EXPECT_EQ(merged.Preferences, json::object{});  // an empty object replaces
    EXPECT_EQ(merged.CreatedAt, existing.CreatedAt);

    // Without a row: only the user id and the carried keys; the rest is left to the defaults.
    const Uuid id = NewUuid();
    // With no row to copy from, the third argument supplies the user id. The decoded result is
    // opened unchecked, which relies on {} being a valid body that carries no keys.
    UserProfile fresh = ProfileUpdateToEntity(*decode("{}"), nullptr, id);
    EXPECT_EQ(fresh.UserID, id);
    EXPECT_EQ(fresh.FullName, "");
    EXPECT_FALSE(fresh.Timezone || fresh.Locale || fresh.Preferences || fresh.NotificationPrefs || fresh.DisplayName);

    // Unlike the unknown key above, a known key with a value of the wrong type rejects the whole
    // body, as do an empty text, an array at the top and a cut-off object.
    for (std::string_view bad : {R"({"preferences":[]})", R"({"preferences":"x"})", R"({"bio":5})", "", "[1]", "{"}) {
        EXPECT_FALSE(decode(bad).has_value()) << bad;
    }
}

TEST(UserRecords, FormatRecordNamesMembers) {
    ListTitlesResponse titles;
    titles.Titles.push_back({NewUuid(), "Clerk", std::nullopt, "files letters"});
    const std::string id = UuidText(titles.Titles[0].ID);
    // The title's third field is nullopt and is left out of the record, not printed as empty.
    EXPECT_EQ(FormatRecord(titles.ToJson()), "{titles:[{id:" + id + " name:Clerk description:files letters}]}");
    // No titles give an empty array, whereas a user without departments gets null for
    // department_response.
    EXPECT_EQ(EncodeJson(ListTitlesResponse{}.ToJson()), R"({"titles":[]})");
}

// Records whether the handler reached it.
class RecordingUserService final : public UserService {
public:
    int calls = 0;
    Result<ListUsersResponse> ListUsers(const Context&, const ListUsersRequest&) override {
        ++calls;
        return ListUsersResponse{};
    }
    Result<std::vector<UserResponse>> GetActiveUsersForMention(const Context&, const std::optional<std::string>&,
                                                               std::int64_t) override {
        ++calls;
        return std::vector<UserResponse>{};
    }
    Result<ListTitlesResponse> ListTitles(const Context&) override {
        ++calls;
        return ListTitlesResponse{};
    }
    Result<UserProfileResponse> GetProfile(const Context&, const Uuid&) override {
        ++calls;
        return UserProfileResponse{};
    }
    Result<UserProfileResponse> UpdateProfile(const Context&, const Uuid&, const UpdateUserProfileRequest&) override {
        ++calls;
        return UserProfileResponse{};
    }
    Status ChangePassword(const Context&, const Uuid&, const ChangePasswordRequest&) override {
        ++calls;
        return Status{};
    }
};

TEST(UserHandlerCaller, ProfileEndpointsWantAUser) {
    RecordingUserService service;
    UserValidatorImpl validator;
    UserHandlerImpl handler(service, validator);
    // Both methods share a signature, so one loop can call them through a member pointer. No
    // routing takes part, and so PUT serves for GetProfile too. The body {} is valid for an
    // update, which leaves the missing caller as the reason for the 401.
    for (auto op : {&UserHandlerImpl::GetProfile, &UserHandlerImpl::UpdateProfile}) {
        // No guard ran: the request carries no caller, whatever its headers say.
        HttpContext c(HttpRequest{.method = "PUT",
                                  .path = "/api/v1/users/profile",
                                  .raw_path = "/api/v1/users/profile",
                                  .headers = {{"x_department_id", UuidText(NewUuid())}},
                                  .body = "{}"},
                      Context());
        (handler.*op)(c);
        EXPECT_EQ(c.StatusCode(), 401);
        EXPECT_EQ(c.Response().body, R"({"error":"Unauthorized","message":"","code":401})");
    }
    // Checked after the loop, so the count covers both methods.
    EXPECT_EQ(service.calls, 0);
}

}  // namespace
}  // namespace kelvora
