// The user directory over HTTP: the filtered listing, the mention list and the titles.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Keeps the order of the answer, so a caller that compares the result with a vector checks the
// sequence as well as the names.
std::vector<std::string> Names(const json::value& users) {
    std::vector<std::string> names;
    for (const auto& u : users.as_array()) names.emplace_back(u.at("name").as_string());
    return names;
}

// Drops the order but keeps duplicates: a user listed twice gives two equal entries and the
// comparison fails, which a plain set would hide.
std::multiset<std::string> NameSet(const json::value& users) {
    auto names = Names(users);
    return {names.begin(), names.end()};
}

class IdentityUsersTest : public ServerTest {
protected:
    // The base set-up must run first, because the database it provides is used here. A skip raised
    // inside it returns from that function alone, so this one has to test for it before touching
    // the database. The caller is a user like the others: it shows up in unfiltered listings and
    // in their totals.
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        caller_ = CreateUser(db(), {.name = "Caller", .roles = {{.code = "admin", .permissions = {"user.read"}}}});
        api_.emplace(ClientFor(caller_));
    }

    HttpResponse List(std::string_view query) { return api_->Get("/api/v1/users" + std::string(query)); }
    // The data of a successful listing.
    json::object Data(std::string_view query) {
        // The checks are EXPECT because the ASSERT macros need a function that returns void. After
        // a failed check the code goes on, and a body without "data" then ends the test with an
        // exception from at().
        HttpResponse r = List(query);
        EXPECT_EQ(r.status, 200) << query << " " << r.Describe();
        json::value body = r.Json();
        EXPECT_EQ(body.at("success"), true);
        EXPECT_TRUE(body.at("errors").is_null());
        return body.at("data").as_object();
    }
    // Returns a copy, since the object from Data dies at the end of the statement. Callers that
    // loop over the users keep the result in a local variable first, so that the array outlives
    // the loop header.
    json::value Users(std::string_view query) { return Data(query).at("users"); }

    CreatedUser caller_;
    // Optional because the client is built for a user that exists only once SetUp has created it.
    std::optional<HttpClient> api_;
};

TEST_F(IdentityUsersTest, ListValidation) {
    // Builds the complete body as text, so the comparison below covers the order of the keys and
    // the fixed details as well as the message.
    auto invalid = [](std::string_view message) {
        return R"({"error":")" + std::string(message) +
               R"(","message":"","details":{"entity":"user_validator","error_code":"310"},"code":400})";
    };
    // The last case breaks two rules at once and expects the page message, which fixes the order
    // of the checks. The role "auditor" is refused here under "role", although the filter test
    // below finds a user with the same code through "role_code".
    const std::pair<std::string, std::string> cases[] = {
        {"?page=0", invalid("page must be greater than 0")},
        {"?limit=-5", invalid("limit must be greater than 0")},
        {"?limit=101", invalid("limit cannot exceed 100")},
        {"?role=auditor", invalid("invalid user role filter")},
        {"?page=0&limit=101", invalid("page must be greater than 0")},
    };
    for (const auto& [query, answer] : cases) {
        HttpResponse r = List(query);
        EXPECT_EQ(r.status, 400) << query;
        EXPECT_EQ(r.body, answer) << query;
    }
    // 100 is the highest limit accepted; 101 is refused above.
    EXPECT_EQ(List("?limit=100").status, 200);
    // A page that is not a number is no error: it falls back to page 1, unlike page=0, which is a
    // number and is refused.
    EXPECT_EQ(Data("?page=abc").at("pagination").at("page"), 1);
    EXPECT_TRUE(server()
                    .WaitForLog([](const json::object& l) {
                        return Field(l, "msg") == "UserHandler::ListUsers -> request validation failed";
                    })
                    .has_value());
}

TEST_F(IdentityUsersTest, FiltersAndRecords) {
    CreateUser(db(), {.name = "Anna", .roles = {{.code = "manager"}}});
    // The one inactive user and the sole auditor. The name also contains "an", so that search
    // gives Anna and Hanan, and adding is_active=true leaves Anna.
    CreatedUser hanan = CreateUser(db(), {.name = "Hanan", .is_active = false, .roles = {{.code = "auditor"}}});
    // No roles, departments or profile: this user shows below which fields are left out and which
    // are null.
    CreateUser(db(), {.name = "axb", .with_profile = false});
    CreatedUser bob = CreateUser(
        db(), {.name = "Bob", .departments = {"FIN", "LEG"}, .roles = {{.code = "manager"}, {.code = "clerk"}}});
    // Two active links to roles that carry the same code (a second role row cannot share it), and a
    // removed link: the user is listed and counted once.
    db().Exec("INSERT INTO user_role (user_id, role_id) SELECT $1, id FROM roles WHERE code = 'manager'", {bob.id});
    db().Exec(
        "INSERT INTO user_role (user_id, role_id, removed_at) SELECT $1, id, now() FROM roles WHERE code = 'clerk'",
        {bob.id});
    // A removed department link still shows.
    db().Exec("UPDATE user_department SET removed_at = now() WHERE user_id = $1 AND department_id = $2",
              {bob.id, bob.department_ids[1]});

    using NameBag = std::multiset<std::string>;
    // Five users fit on the default page of 10, so the names listed and total_count must agree in
    // size. "F" is read as false, while "yes" is not understood and leaves the listing unfiltered.
    const std::pair<std::string, NameBag> cases[] = {
        {"", {"Caller", "Anna", "Hanan", "axb", "Bob"}},
        {"?search=an", {"Anna", "Hanan"}},  // ILIKE, any case
        {"?search=a_b", {"axb"}},           // the wildcard is not escaped
        {"?role=manager", {"Anna", "Bob"}},
        {"?role_code=auditor", {"Hanan"}},             // any code through role_code
        {"?role=admin&role_code=auditor", {"Hanan"}},  // role_code wins
        {"?is_active=F", {"Hanan"}},
        {"?is_active=true&search=an", {"Anna"}},
        {"?is_active=yes", {"Caller", "Anna", "Hanan", "axb", "Bob"}},
        {"?role_code=nobody", {}},
    };
    for (const auto& [query, want] : cases) {
        json::object data = Data(query);
        EXPECT_EQ(NameSet(data.at("users")), want) << query;
        EXPECT_EQ(data.at("pagination").at("total_count").as_int64(), static_cast<std::int64_t>(want.size())) << query;
    }
    json::object empty = Data("?role_code=nobody");
    EXPECT_EQ(json::serialize(empty.at("users")), "[]");
    // With nothing found there is still one page: total_pages is 1, not 0. The text also fixes the
    // default page and limit.
    EXPECT_EQ(json::serialize(empty.at("pagination")), R"({"total_count":0,"page":1,"limit":10,"total_pages":1})");

    // The records themselves.
    json::value users = Users("?role=manager");
    for (const auto& u : users.as_array()) {
        const json::object& o = u.as_object();
        // Anna matches the filter too. That Bob is in this listing was established by the
        // "?role=manager" case above.
        if (o.at("name") != "Bob") continue;
        EXPECT_EQ(Keys(o), (std::vector<std::string>{"id", "name", "email", "is_active", "created_at", "updated_at",
                                                     "roles", "department_response", "profile"}));
        std::multiset<std::string> codes;
        for (const auto& r : o.at("roles").as_array()) codes.emplace(r.at("code").as_string());
        // Bob has four links by now: manager and clerk from his creation, a second manager, and a
        // removed clerk. Dropping the removed one leaves manager twice and clerk once.
        EXPECT_EQ(codes, (std::multiset<std::string>{"manager", "manager", "clerk"}));  // active links only
        const json::array& departments = o.at("department_response").as_array();
        ASSERT_EQ(departments.size(), 2u);
        EXPECT_EQ(departments[0].at("id").as_string(), bob.department_ids[0]);
        EXPECT_EQ(departments[1].at("id").as_string(), bob.department_ids[1]);
        EXPECT_EQ(Keys(departments[0]), (std::vector<std::string>{"id", "name", "code", "path"}));
        // The profile has its own "roles" key, which stays null even though the user's roles are
        // filled in one level up.
        EXPECT_TRUE(o.at("profile").at("roles").is_null());
    }
    json::value plain = Users("?search=axb");
    ASSERT_EQ(plain.as_array().size(), 1u);
    for (const auto& u : plain.as_array()) {
        // Missing data has two forms here: "profile" and "roles" are absent as keys, while
        // "department_response" is present and null.
        EXPECT_FALSE(u.as_object().contains("profile"));
        EXPECT_FALSE(u.as_object().contains("roles"));
        EXPECT_TRUE(u.at("department_response").is_null());
    }
    // An empty full_name falls back to users.name.
    db().Exec("UPDATE user_profiles SET full_name = '' WHERE user_id = $1", {hanan.id});
    // The stored name is changed as well, so that the value expected below can come from
    // users.name and nowhere else.
    db().Exec("UPDATE users SET name = 'Hanan Stored' WHERE id = $1", {hanan.id});
    EXPECT_EQ(Names(Users("?role_code=auditor")), std::vector<std::string>{"Hanan Stored"});
}

TEST_F(IdentityUsersTest, PagingIsStableAndCounted) {
    // 24 more users make 25 with the caller.
    db().Exec(
        "INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at) "
        "SELECT gen_random_uuid(), 'Paged ' || i, 'paged' || i || '@example.com', 'x', true, now(), now() "
        "FROM generate_series(1, 24) AS i");
    // Shared by the three pages: an id that turns up on two of them fails the insert, and the
    // final size shows that none was skipped.
    std::set<std::string> seen;
    // 25 users at 10 a page give pages of 10, 10 and 5, hence total_pages 3.
    for (int page = 1; page <= 3; ++page) {
        json::object data = Data("?limit=10&page=" + std::to_string(page));
        EXPECT_EQ(json::serialize(data.at("pagination")),
                  R"({"total_count":25,"page":)" + std::to_string(page) + R"(,"limit":10,"total_pages":3})");
        std::string previous;
        for (const auto& u : data.at("users").as_array()) {
            std::string id(u.at("id").as_string());
            // UUID texts in lowercase hex, with hyphens at fixed places, compare as strings the
            // way their bytes compare, so this agrees with the database's order. The check starts
            // afresh on each page.
            EXPECT_LT(previous, id);  // ordered by id
            previous = id;
            EXPECT_TRUE(seen.insert(id).second) << "listed twice: " << id;
        }
    }
    EXPECT_EQ(seen.size(), 25u);
    // A page after the last is answered with an empty list, and the total is still counted.
    json::object past = Data("?limit=10&page=4");
    EXPECT_EQ(json::serialize(past.at("users")), "[]");
    EXPECT_EQ(past.at("pagination").at("total_count"), 25);
}

TEST_F(IdentityUsersTest, MentionList) {
    db().Exec(
        "INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at) "
        "SELECT gen_random_uuid(), 'Active ' || i, 'active' || i || '@example.com', 'x', true, now(), now() "
        "FROM generate_series(1, 120) AS i");
    db().Exec(
        "INSERT INTO users (id, name, email, password_hash, is_active, created_at, updated_at) "
        "SELECT gen_random_uuid(), 'Retired ' || i, 'retired' || i || '@example.com', 'x', false, now(), now() "
        "FROM generate_series(1, 5) AS i");
    // A missing, zero, unreadable or negative limit means 50, and 500 is cut to 100, where the
    // main listing would refuse it. The 120 active rows exceed both numbers, so the limit decides
    // the count. The five retired users exist but are not found.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 50},
        {"?limit=0", 50},
        {"?limit=x", 50},
        {"?limit=-3", 50},
        {"?limit=500", 100},
        {"?limit=7", 7},
        {"?search=Retired", 0},
        {"?search=active%201&limit=100", 32},  // "Active 1", "Active 10".."19", "100".."120"
    };
    for (const auto& [query, count] : cases) {
        HttpResponse r = api_->Get("/api/v1/users/mention" + query);
        ASSERT_EQ(r.status, 200) << query << r.Describe();
        json::value body = r.Json();
        // This answer has no "success" or "data" wrapper, so the Data helper cannot read it.
        EXPECT_EQ(Keys(body), (std::vector<std::string>{"users", "count"})) << query;
        EXPECT_EQ(body.at("users").as_array().size(), count) << query;
        // "count" is the number of users returned, not of those that match: without a limit it is
        // 50 although more than 120 are active.
        EXPECT_EQ(body.at("count").as_int64(), static_cast<std::int64_t>(count)) << query;
        for (const auto& u : body.at("users").as_array()) EXPECT_EQ(u.at("is_active"), true) << query;
    }
    // The caller appears with its roles.
    json::value mine = api_->Get("/api/v1/users/mention?search=Caller").Json();
    // Stops here on a wrong count, because the next line indexes the first user. The log text
    // waited for below names this same count of 1.
    ASSERT_EQ(mine.at("count"), 1);
    EXPECT_EQ(mine.at("users").as_array()[0].at("roles").as_array()[0].at("code"), "admin");
    EXPECT_TRUE(server()
                    .WaitForLog([](const json::object& l) {
                        return Field(l, "msg") ==
                               "UserHandler::GetActiveUsersForMention -> Successfully retrieved 1 active users";
                    })
                    .has_value());
}

TEST_F(IdentityUsersTest, Titles) {
    HttpClient plain = ClientFor(CreateUser(db()));  // no permission needed
    HttpResponse empty = plain.Get("/api/v1/users/titles");
    ASSERT_EQ(empty.status, 200);
    EXPECT_EQ(empty.body, R"({"titles":[]})");

    const std::string clerk = *db().Scalar(
        "INSERT INTO titles (name, code, description) VALUES ('Clerk', NULL, 'files <letters>') RETURNING id");
    const std::string archivist =
        *db().Scalar("INSERT INTO titles (name, code) VALUES ('Archivist', 'ARC') RETURNING id");
    HttpResponse r = plain.Get("/api/v1/users/titles");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"titles":[{"id":")" + archivist + R"(","name":"Archivist","code":"ARC"},{"id":")" + clerk +
                          R"(","name":"Clerk","description":"files \u003cletters\u003e"}]})");
}

}  // namespace
}  // namespace kelvora::itest
