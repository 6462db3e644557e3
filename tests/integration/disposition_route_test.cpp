/*
 * Drives the disposition route endpoints over HTTP as a logged-in user and compares the answers
 * with the rows in the database. The fixture creates a user in department SEC and a client for
 * that user; from_ is that department and the usual source of the routes. Create and Read unwrap
 * the "data" object of an answer, while StoredActive looks at the row directly, so a wrong answer
 * and a wrong stored value can be told apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// The id an answer shows for a department that was not loaded.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
constexpr const char* kBase = "/api/v1/disposition-routes";

class DispositionRouteTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // Without a server there is no user to create and no client to build.
        if (IsSkipped()) return;
        user_ = CreateUser(db(), {.departments = {"SEC"}});
        // SEC is the user's one department, so the front element is the department whose routes
        // the listing returns.
        from_ = user_.department_ids.front();
        http_.emplace(ClientFor(user_));
    }

    HttpClient& http() { return *http_; }

    // Creates a route and returns the answer's data.
    json::object Create(const json::object& body) {
        // The status check does not stop the test, but it prints the whole answer before the
        // lookup of "data" throws on a refusal.
        auto r = http().Post(kBase, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    json::object Read(const std::string& id) {
        auto r = http().Get(std::string(kBase) + "/" + id);
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // PostgreSQL gives a boolean as "t" or "f" in text form.
    bool StoredActive(const std::string& id) {
        return db().Scalar("SELECT is_active FROM disposition_routes WHERE id = $1", {id}) == "t";
    }

    CreatedUser user_;
    std::string from_;
    std::optional<HttpClient> http_;
};

// Four routes cover the variations: defaults only, switched off with actions, an empty action map,
// and one leaving another department.
TEST_F(DispositionRouteTest, CreateGetAndListShowDepartmentsAndFlags) {
    const std::string b = EnsureDepartment(db(), {.code = "FIN", .name = "Finance"});
    const std::string c = EnsureDepartment(db(), {.code = "LAW", .name = "Legal"});
    const std::string d = EnsureDepartment(db(), {.code = "OPS"});
    const std::string other = EnsureDepartment(db(), {.code = "HR"});

    auto plain = Create({{"from_department_id", from_}, {"to_department_id", b}});
    auto off = Create({{"from_department_id", from_},
                       {"to_department_id", c},
                       {"is_active", false},
                       {"allowed_actions", {{"codes", json::array{"review", "sign"}}}}});
    auto empty_map =
        Create({{"from_department_id", from_}, {"to_department_id", d}, {"allowed_actions", json::object{}}});
    // Leaves from another department and shares its target with the first route, so it would
    // appear in the listing if only the target were considered.
    Create({{"from_department_id", other}, {"to_department_id", b}});

    // The creation answer shows the departments unloaded.
    EXPECT_EQ(plain.at("is_active"), true);
    EXPECT_EQ(off.at("is_active"), false);
    EXPECT_EQ(off.at("allowed_actions"), (json::object{{"codes", json::array{"review", "sign"}}}));
    EXPECT_FALSE(plain.contains("allowed_actions"));
    // An empty map is reported like an absent one: the member is left out of the answer.
    EXPECT_FALSE(empty_map.contains("allowed_actions"));
    EXPECT_EQ(plain.at("from_department"), (json::object{{"id", kNil}, {"name", ""}}));
    EXPECT_EQ(plain.at("to_department"), (json::object{{"id", kNil}, {"name", ""}}));
    EXPECT_EQ(Str(plain.at("created_at")), Str(plain.at("updated_at")));

    // Without allowed_actions a jsonb null is stored, not SQL NULL; without is_active the column default.
    EXPECT_EQ(db().Scalar("SELECT jsonb_typeof(allowed_actions) FROM disposition_routes WHERE id = $1",
                          {Str(plain.at("id"))}),
              "null");
    EXPECT_TRUE(StoredActive(Str(plain.at("id"))));
    EXPECT_FALSE(StoredActive(Str(off.at("id"))));

    // A read loads both departments.
    auto read = Read(Str(off.at("id")));
    EXPECT_EQ(read.at("from_department"), (json::object{{"id", from_}, {"name", "Department SEC"}, {"code", "SEC"}}));
    EXPECT_EQ(read.at("to_department"), (json::object{{"id", c}, {"name", "Legal"}, {"code", "LAW"}}));
    // Equal times in the creation answer and in a later read show that the answer carried the
    // stored value, not a finer one that the database rounds.
    EXPECT_EQ(read.at("created_at"), off.at("created_at"));

    // The listing is served at "department", not by :id: routes leaving the caller's department, ordered by target.
    auto r = http().Get(std::string(kBase) + "/department");
    ASSERT_EQ(r.status, 200) << r.Describe();
    const json::value body = r.Json();
    const auto& routes = body.as_object().at("data").as_object().at("routes").as_array();
    std::vector<std::string> want{b, c, d};
    // Lower-case hex text of equal length sorts in the same order as the uuid values, so a plain
    // string sort gives the order expected from the query.
    std::sort(want.begin(), want.end());
    ASSERT_EQ(routes.size(), 3u);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        const auto& route = routes[i].as_object();
        EXPECT_EQ(Str(route.at("to_department_id")), want[i]);
        EXPECT_EQ(Str(route.at("from_department").as_object().at("id")), from_);
        EXPECT_EQ(Str(route.at("to_department").as_object().at("id")), want[i]);
        // The route to c is the only one of the three created with is_active false. It is listed
        // all the same, so the listing does not filter on the flag.
        EXPECT_EQ(route.at("is_active"), want[i] != c);
    }
}

// The flag can be changed by the general update, in its JSON body, or by the /active address, in
// its query. The two read a missing value differently: the update keeps the flag, the address
// switches it on.
TEST_F(DispositionRouteTest, RouteFlagsThroughBothWaysOfSwitching) {
    const std::string to = EnsureDepartment(db(), {.code = "FIN"});
    const std::string id = Str(
        Create({{"from_department_id", from_}, {"to_department_id", to}, {"allowed_actions", {{"max", 2}}}}).at("id"));
    const std::string path = std::string(kBase) + "/" + id;

    // Update with is_active false switches off; its answer shows what was stored.
    auto put = http().Put(path, json::object{{"is_active", false}});
    ASSERT_EQ(put.status, 200) << put.Describe();
    const json::object updated = put.Json().as_object().at("data").as_object();
    EXPECT_EQ(updated.at("is_active"), false);
    // The update sent only is_active, so the actions from the creation must still be there.
    EXPECT_EQ(updated.at("allowed_actions"), (json::object{{"max", 2}}));
    EXPECT_EQ(Str(updated.at("to_department").as_object().at("id")), to);
    // The time in the answer has to match a later read, otherwise the answer was made from
    // something other than the stored row.
    EXPECT_EQ(Read(id).at("updated_at"), updated.at("updated_at"));
    EXPECT_EQ(Read(id).at("is_active"), false);

    // An update without is_active keeps the flag and replaces the actions.
    put = http().Put(path, json::object{{"allowed_actions", {{"max", 3}}}});
    ASSERT_EQ(put.status, 200) << put.Describe();
    EXPECT_EQ(Read(id).at("is_active"), false);
    EXPECT_EQ(Read(id).at("allowed_actions"), (json::object{{"max", 3}}));

    // Update switches on again, the toggle off, a later update on.
    ASSERT_EQ(http().Put(path, json::object{{"is_active", true}}).status, 200);
    EXPECT_TRUE(StoredActive(id));

    auto toggle = http().Request("PUT", path + "/active?active=false");
    ASSERT_EQ(toggle.status, 200) << toggle.Describe();
    // This answer is a bare message without the route, so the effect is checked in the row and by
    // a read.
    EXPECT_EQ(toggle.Json(), (json::object{{"message", "updated"}}));
    EXPECT_FALSE(StoredActive(id));
    EXPECT_EQ(Read(id).at("is_active"), false);

    ASSERT_EQ(http().Put(path, json::object{{"is_active", true}}).status, 200);
    EXPECT_EQ(Read(id).at("is_active"), true);

    // Only the exact text "false" switches off; anything else, or nothing, switches on.
    for (const std::string query : {"?active=False", "?active=0", "", "?active=", "?active=true"}) {
        SCOPED_TRACE(query);
        // Every round starts from off. Otherwise the route left on by the previous round would let
        // a query that does nothing pass.
        ASSERT_EQ(http().Request("PUT", path + "/active?active=false").status, 200);
        ASSERT_FALSE(StoredActive(id));
        auto r = http().Request("PUT", path + "/active" + query);
        ASSERT_EQ(r.status, 200) << r.Describe();
        EXPECT_TRUE(StoredActive(id));
    }
}

TEST_F(DispositionRouteTest, RefusalsAndMissingRows) {
    // A well-formed id that no row has, which gets past the parsing and reaches the database.
    const std::string unknown = NewId();
    // Each case gives method, path, body, expected status and expected error text. A malformed id
    // or body is refused with 400, while a valid id without a row gives 500.
    const std::vector<RefusalCase> cases = {
        {"GET", std::string(kBase) + "/not-a-uuid", "", 400, "invalid id"},
        {"PUT", std::string(kBase) + "/not-a-uuid", "{}", 400, "invalid id"},
        {"PUT", std::string(kBase) + "/not-a-uuid/active", "", 400, "invalid id"},
        {"POST", kBase, "{\"from_department_id\":", 400, "invalid body"},
        {"POST", kBase, "{\"from_department_id\":\"nope\"}", 400, "invalid body"},
        {"PUT", std::string(kBase) + "/" + unknown, "{\"is_active\":\"yes\"}", 400, "invalid body"},
        {"GET", std::string(kBase) + "/" + unknown, "", 500, "record not found"},
        {"PUT", std::string(kBase) + "/" + unknown, "{\"is_active\":true}", 500, "record not found"},
    };
    ExpectRefusals(http(), cases);

    // Switching an id without a row reports success and changes nothing.
    auto toggle = http().Request("PUT", std::string(kBase) + "/" + unknown + "/active?active=false");
    // Differs from the general update of the same id, which answers 500 with "record not found" in
    // the cases above.
    EXPECT_EQ(toggle.status, 200) << toggle.Describe();
    EXPECT_EQ(toggle.Json(), (json::object{{"message", "updated"}}));

    // The database refuses a department that is not there; its text reaches the caller.
    auto r = http().Post(kBase, json::object{{"from_department_id", from_}, {"to_department_id", unknown}});
    ASSERT_EQ(r.status, 500) << r.Describe();
    const std::string error = Str(r.Json().as_object().at("error"));
    // SQLSTATE 23503 is a foreign key violation, here from the target department.
    EXPECT_TRUE(error.starts_with("ERROR: ") && error.ends_with("(SQLSTATE 23503)")) << error;
    // Counts the whole table, so it holds only while no other route is stored; none of the refused
    // requests may have left one.
    EXPECT_EQ(db().Count("SELECT count(*) FROM disposition_routes"), 0);
}

TEST_F(DispositionRouteTest, CallerWithoutDepartmentListsNothing) {
    const std::string to = EnsureDepartment(db(), {.code = "FIN"});
    // One route exists, so the empty list below is due to the caller and not to an empty table.
    Create({{"from_department_id", from_}, {"to_department_id", to}});
    auto loner = CreateUser(db(), {.departments = {}});
    auto r = ClientFor(loner).Get(std::string(kBase) + "/department");
    ASSERT_EQ(r.status, 200) << r.Describe();
    // The list has to be an empty array and not null, so that a client can iterate over it without
    // a check.
    EXPECT_EQ(r.Json(), (json::object{{"success", true}, {"data", {{"routes", json::array{}}}}, {"errors", nullptr}}));
}

}  // namespace
}  // namespace kelvora::itest
