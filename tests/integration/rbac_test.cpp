// Roles and permissions administration over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/compiler.hpp"

namespace kelvora::itest {
namespace {

using CodeSet = std::set<std::string>;

// Keeps order and repeats, so a test can send the same code twice. An empty vector gives an empty
// array, which the routes treat differently from a missing or null list.
json::array Strings(const std::vector<std::string>& items) {
    json::array a;
    for (const auto& s : items) a.emplace_back(s);
    return a;
}

// Collecting into a set makes comparisons independent of the order in the answer, but also hides a
// code listed twice. A role without a permissions member throws here, which fails the test.
CodeSet CodesOf(const json::value& role) {
    CodeSet codes;
    for (const auto& p : role.as_object().at("permissions").as_array()) {
        codes.emplace(p.as_object().at("code").as_string());
    }
    return codes;
}

// Fixture for the role and permission routes. SetUp stores a user and prepares a client whose
// token carries rbac.manage; the helpers send requests through that client and pass the answers to
// Data, which checks status and envelope before handing out the payload. StoredCodes goes around
// HTTP and reads the link table, so a test can compare what the server answered with what it kept.
class RBACTest : public ServerTest {
protected:
    // The base runs first because the database and server are used right after it. A skip raised
    // there only leaves the base function, hence the check before touching either. The user must
    // exist before ManagerClient, which puts its id and email into the token.
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        user_ = CreateUser(db());
        // The writing routes need rbac.manage; the guard reads it from the token alone, so the catalogues
        // under test hold only what each test makes.
        api_.emplace(ManagerClient());
    }

    // Valid only once SetUp has run to its end, since it dereferences the optional unchecked.
    HttpClient& api() { return *api_; }
    // Builds a separate client with a freshly minted token on each call, so threads can each hold
    // their own instead of sharing the one behind api().
    HttpClient ManagerClient() {
        HttpClient c = server().Client();
        c.SetBearer(MintToken(server().jwt_secret(), user_.id, user_.email, {}, {"rbac.manage"}));
        return c;
    }
    const CreatedUser& user() const { return user_; }

    // The data of a success envelope, checking the envelope and the status.
    json::value Data(const HttpResponse& r, int status) {
        // These are EXPECT checks, so a wrong status is reported with the answer's description and
        // the remaining checks still run. Comparing the key vector also pins the member order.
        EXPECT_EQ(r.status, status) << r.Describe();
        json::object body = r.Json().as_object();
        EXPECT_EQ(Keys(body), (std::vector<std::string>{"success", "data", "errors"})) << r.body;
        EXPECT_EQ(body["success"], true);
        EXPECT_TRUE(body["errors"].is_null());
        return body["data"];
    }

    // Without a description the key is left out of the body altogether, which is not the same
    // request as sending an empty text.
    json::object CreatePermission(std::string_view code, std::optional<std::string_view> description = {}) {
        json::object body{{"code", code}};
        if (description) body["description"] = *description;
        return Data(api().Post("/api/v1/rbac/permissions", body), 201).as_object();
    }

    // The name is derived from the code: "clerk" becomes "Role clerk". Passing nullopt omits
    // permission_codes, while an empty vector sends an empty list, so both creation paths can be
    // tested.
    json::object CreateRole(std::string_view code, std::optional<std::vector<std::string>> permission_codes = {}) {
        json::object body{{"name", "Role " + std::string(code)}, {"code", code}};
        if (permission_codes) body["permission_codes"] = Strings(*permission_codes);
        return Data(api().Post("/api/v1/rbac/roles", body), 201).as_object();
    }

    // Returns a plain value rather than an object because a successful update can carry null data,
    // as it does for an unknown id. Callers convert it themselves.
    json::value UpdateRole(const std::string& id, const json::object& body) {
        return Data(api().Put("/api/v1/rbac/roles/" + id, body), 200);
    }

    // Permission codes linked to the role, as stored.
    CodeSet StoredCodes(const std::string& role_id) {
        CodeSet codes;
        // Reads the links from the tables rather than from an answer, so a route that reports one
        // set and stores another is noticed.
        for (const auto& row : db().Exec("SELECT p.code FROM role_permissions rp JOIN permissions p "
                                         "ON p.id = rp.permission_id WHERE rp.role_id = $1",
                                         {role_id})) {
            codes.insert(*row[0]);
        }
        return codes;
    }

    // Leaves the roles in the order of the answer, which the tests on sorting and indexing depend
    // on.
    json::array ListRoles() { return Data(api().Get("/api/v1/rbac/roles"), 200).as_object().at("roles").as_array(); }

private:
    CreatedUser user_;
    // Optional because the client can only be built in SetUp, once the server is available and the
    // user has been created.
    std::optional<HttpClient> api_;
};

// The permissions are created as write, read, audit and must come back as audit, read, write, so
// creation order cannot pass for sorting by code.
TEST_F(RBACTest, PermissionAnswersCarryTheirOwnDescriptionAndListByCode) {
    json::object write = CreatePermission("letter.write", "Write letters");
    EXPECT_EQ(Keys(write), (std::vector<std::string>{"id", "code", "description", "created_at", "updated_at"}));
    EXPECT_EQ(write["description"], "Write letters");
    EXPECT_EQ(write["created_at"], write["updated_at"]);
    EXPECT_EQ(CreatePermission("letter.read", "Read letters")["description"], "Read letters");
    EXPECT_EQ(CreatePermission("audit")["description"], "") << "a missing description is the empty text";

    json::object data = Data(api().Get("/api/v1/rbac/permissions"), 200).as_object();
    EXPECT_EQ(Keys(data), std::vector<std::string>{"permissions"});
    std::vector<std::pair<std::string, std::string>> shown;
    for (const auto& p : data["permissions"].as_array()) {
        shown.emplace_back(p.at("code").as_string(), p.at("description").as_string());
    }
    EXPECT_EQ(shown, (std::vector<std::pair<std::string, std::string>>{
                         {"audit", ""}, {"letter.read", "Read letters"}, {"letter.write", "Write letters"}}));
    // Index 2 is letter.write in the sorted list. Comparing the whole object requires the listing
    // to repeat the id and both timestamps given at creation.
    EXPECT_EQ(data["permissions"].as_array()[2], json::value(write));
}

// Separates a key that is null from one that is an empty text: null leaves the stored value alone,
// while the empty text overwrites it.
TEST_F(RBACTest, UpdatePermissionWritesCarriedKeys) {
    json::object p = CreatePermission("letter.read", "Read letters");
    const std::string id(p["id"].as_string());

    json::object kept =
        Data(api().Put("/api/v1/rbac/permissions/" + id, json::object{{"code", nullptr}}), 200).as_object();
    EXPECT_EQ(kept["code"], "letter.read");
    EXPECT_EQ(kept["description"], "Read letters");
    // The timestamp moves although no field changed value, so an update with nothing to write
    // still touches the row.
    EXPECT_NE(kept["updated_at"], p["updated_at"]);

    json::object changed =
        Data(api().Put("/api/v1/rbac/permissions/" + id, json::object{{"description", ""}}), 200).as_object();
    EXPECT_EQ(changed["code"], "letter.read");
    EXPECT_EQ(changed["description"], "");
    EXPECT_EQ(db().Scalar("SELECT description FROM permissions WHERE id = $1", {id}), "");
}

// Covers insert and update on both tables, since each can break the unique code constraint. The
// expected texts name the constraint, so renaming one in the schema changes these answers.
TEST_F(RBACTest, DuplicateCodesAnswerTheDatabaseMessage) {
    CreatePermission("letter.read");
    json::object other = CreatePermission("letter.write");
    CreateRole("admin");
    json::object clerk = CreateRole("clerk");
    const std::string permission_dup =
        "ERROR: duplicate key value violates unique constraint \"permissions_code_key\" (SQLSTATE 23505)";
    const std::string role_dup =
        "ERROR: duplicate key value violates unique constraint \"roles_code_key\" (SQLSTATE 23505)";

    struct Case {
        std::string method, target;
        json::object body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"POST", "/api/v1/rbac/permissions", {{"code", "letter.read"}}, permission_dup},
        {"PUT",
         "/api/v1/rbac/permissions/" + std::string(other["id"].as_string()),
         {{"code", "letter.read"}},
         permission_dup},
        {"POST", "/api/v1/rbac/roles", {{"name", "Other"}, {"code", "admin"}}, role_dup},
        {"PUT", "/api/v1/rbac/roles/" + std::string(clerk["id"].as_string()), {{"code", "admin"}}, role_dup},
    };
    for (const auto& c : cases) {
        // Goes through the general Request call because the method varies by row, which means the
        // body has to be serialized here.
        auto r = api().Request(c.method, c.target, json::serialize(c.body));
        EXPECT_EQ(r.status, 500) << c.method << " " << c.target;
        EXPECT_EQ(r.Json(), ErrorBody(c.error, 500)) << c.method << " " << c.target;
    }
    // One admin row shows that neither the refused insert nor the refused rename left a second one
    // behind.
    EXPECT_EQ(db().Count("SELECT count(*) FROM roles WHERE code = 'admin'"), 1);
}

// Runs each way of naming permissions at creation and compares the answer, the stored set and the
// row count.
TEST_F(RBACTest, CreateRoleLinksTheKnownCodesOnce) {
    CreatePermission("letter.read", "Read letters");
    CreatePermission("letter.write", "Write letters");
    struct Case {
        std::string code;
        std::optional<std::vector<std::string>> permission_codes;
        CodeSet expected;
    };
    // In the mixed row, letter.read, nope, letter.read ends as the single link letter.read: the
    // unknown code is skipped without an error and the repeat adds nothing. A list holding only
    // unknown codes still creates the role, with no links.
    const std::vector<Case> cases = {
        {"none", std::nullopt, {}},
        {"empty", std::vector<std::string>{}, {}},
        {"unknown", std::vector<std::string>{"nope"}, {}},
        {"mixed", std::vector<std::string>{"letter.read", "nope", "letter.read"}, {"letter.read"}},
        {"both", std::vector<std::string>{"letter.write", "letter.read"}, {"letter.read", "letter.write"}},
    };
    for (const auto& c : cases) {
        json::object role = CreateRole(c.code, c.permission_codes);
        EXPECT_EQ(Keys(role), (std::vector<std::string>{"id", "name", "code", "description", "permissions",
                                                        "created_at", "updated_at"}));
        EXPECT_EQ(role["description"], "");
        EXPECT_EQ(CodesOf(role), c.expected) << c.code;
        const std::string id(role["id"].as_string());
        EXPECT_EQ(StoredCodes(id), c.expected) << c.code;
        // The sets above would hide a doubled link, so the rows are counted as well; for the mixed
        // role exactly one is expected.
        EXPECT_EQ(db().Count("SELECT count(*) FROM role_permissions WHERE role_id = $1", {id}),
                  static_cast<long long>(c.expected.size()))
            << c.code;
    }
    // Each permission shows its own description.
    json::array roles = ListRoles();
    // Looked up by code because the list's position depends on the other roles. The role's own
    // description is empty, so finding "Read letters" below proves the text comes from the
    // permission.
    auto mixed = std::find_if(roles.begin(), roles.end(), [](const json::value& r) { return r.at("code") == "mixed"; });
    ASSERT_NE(mixed, roles.end());
    EXPECT_EQ(mixed->at("permissions").as_array()[0].at("description"), "Read letters");
}

// Each role starts with a and b, and the cases tell a missing or null list, which keeps them, from
// a list that is present, which replaces them even when it is empty.
TEST_F(RBACTest, UpdateRoleReplacesPermissionsOnlyWhenAListIsSent) {
    for (const char* code : {"a", "b", "c"}) CreatePermission(code);
    struct Case {
        std::string name;
        json::object body;
        CodeSet expected;
    };
    // For the replacing row, c, c, nope, b sent over a, b gives b, c: a is dropped, b survives, c
    // is linked once and nope is ignored. A list that matches no known code therefore clears the
    // role just as an empty one does.
    const std::vector<Case> cases = {
        {"absent keeps", {{"name", "Renamed"}}, {"a", "b"}},
        {"null keeps", {{"permission_codes", nullptr}}, {"a", "b"}},
        {"empty clears", {{"permission_codes", json::array{}}}, {}},
        {"list replaces, duplicates once, unknown skipped",
         {{"permission_codes", json::array{"c", "c", "nope", "b"}}},
         {"b", "c"}},
        {"no code matches clears", {{"permission_codes", json::array{"nope"}}}, {}},
    };
    // Numbers the codes role1, role2 and so on, because codes are unique and each case needs a
    // fresh role that earlier cases have not altered.
    int n = 0;
    for (const auto& c : cases) {
        json::object role = CreateRole("role" + std::to_string(++n), std::vector<std::string>{"a", "b"});
        const std::string id(role["id"].as_string());
        json::value updated = UpdateRole(id, c.body);
        // Stops here on null data, which would otherwise make CodesOf throw without naming the
        // case.
        ASSERT_TRUE(updated.is_object()) << c.name;
        EXPECT_EQ(CodesOf(updated), c.expected) << c.name;
        EXPECT_EQ(StoredCodes(id), c.expected) << c.name;
    }
}

TEST_F(RBACTest, UpdateRoleNameAloneKeepsTheRest) {
    CreatePermission("a");
    // Posted by hand because CreateRole sends no description, and this test needs one that could
    // be lost.
    json::object role = Data(api().Post("/api/v1/rbac/roles", json::object{{"name", "Clerk"},
                                                                           {"code", "clerk"},
                                                                           {"description", "Front desk"},
                                                                           {"permission_codes", json::array{"a"}}}),
                             201)
                            .as_object();
    const std::string id(role["id"].as_string());
    json::object updated = UpdateRole(id, {{"name", "Senior clerk"}}).as_object();
    EXPECT_EQ(updated["name"], "Senior clerk");
    EXPECT_EQ(updated["code"], "clerk");
    EXPECT_EQ(updated["description"], "Front desk");
    EXPECT_EQ(CodesOf(updated), CodeSet{"a"});
    EXPECT_EQ(updated["created_at"], role["created_at"]);
    EXPECT_NE(updated["updated_at"], role["updated_at"]);

    // An empty text counts as a value to write. The name checked afterwards comes from the
    // previous update, so this also shows that successive partial updates add up.
    json::object cleared = UpdateRole(id, {{"description", ""}}).as_object();
    EXPECT_EQ(cleared["description"], "");
    EXPECT_EQ(cleared["name"], "Senior clerk");
}

// A replacement that fails half-way (after its delete) leaves the role with the set it had.
TEST_F(RBACTest, FailedReplacementKeepsThePreviousPermissions) {
    for (const char* code : {"a", "b", "c"}) CreatePermission(code);
    const std::string id(CreateRole("clerk", std::vector<std::string>{"a", "b"})["id"].as_string());
    // A text parameter cannot carry a NUL byte, so reading the codes fails.
    auto r = api().Request("PUT", "/api/v1/rbac/roles/" + id, R"({"permission_codes":["c","x\u0000y"]})");
    // The answer is still 200 with the role as stored, so the failure shows only in the unchanged
    // set. Had the delete been kept, the set would be empty; had c been linked, it would appear
    // here.
    json::value updated = Data(r, 200);
    EXPECT_EQ(CodesOf(updated), (CodeSet{"a", "b"}));
    EXPECT_EQ(StoredCodes(id), (CodeSet{"a", "b"}));
}

// Overlapping replacements of one role end with one of the requested sets, never a mixture.
TEST_F(RBACTest, ConcurrentReplacementsEndWithOneRequestedSet) {
    constexpr int kWriters = 6;
    constexpr int kRounds = 8;
    std::vector<CodeSet> sets(kWriters);
    // Gives each writer three codes no other writer uses, p0_0 to p5_2, 18 in all. With disjoint
    // sets a mixture such as p0_0 with p1_1 equals none of them, and neither does a partial set.
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < 3; ++k) {
            KELVORA_GCC12_NO_RESTRICT_BEGIN
            std::string code = "p" + std::to_string(w) + "_" + std::to_string(k);
            KELVORA_GCC12_NO_RESTRICT_END
            CreatePermission(code);
            sets[w].insert(code);
        }
    }
    const std::string id(CreateRole("contested")["id"].as_string());
    // The first round starts from a role without permissions; later ones replace whichever set won
    // before, so deletes compete as well as inserts.
    for (int round = 0; round < kRounds; ++round) {
        std::atomic<int> failures{0};
        std::vector<std::thread> writers;
        for (int w = 0; w < kWriters; ++w) {
            // The index is captured by value because the loop changes it while threads run. The
            // captures by reference stay valid since the threads are joined before those variables
            // leave scope.
            writers.emplace_back([&, w] {
                HttpClient c = ManagerClient();
                json::object body{
                    {"permission_codes", Strings(std::vector<std::string>(sets[w].begin(), sets[w].end()))}};
                // Threads only count failures in the atomic; the assertion waits until they have
                // finished.
                if (c.Put("/api/v1/rbac/roles/" + id, body).status != 200) ++failures;
            });
        }
        // The stored set is final only after every writer has returned, so joining must come
        // before the read.
        for (auto& t : writers) t.join();
        EXPECT_EQ(failures.load(), 0);
        const CodeSet stored = StoredCodes(id);
        // Which writer wins is left open: any complete set passes, and the message gives the size
        // of one that does not match.
        EXPECT_TRUE(std::find(sets.begin(), sets.end(), stored) != sets.end())
            << "round " << round << " ended with " << stored.size() << " permissions";
    }
}

// Names and codes sort differently on purpose: by name the order is Alpha, Mid, Zeta, by code (m,
// x, z) it would be Mid, Alpha, Zeta, and creation order is different again.
TEST_F(RBACTest, ListRolesByNameEachWithItsPermissions) {
    CreatePermission("a", "A");
    CreatePermission("b", "B");
    Data(api().Post("/api/v1/rbac/roles",
                    json::object{{"name", "Zeta"}, {"code", "z"}, {"permission_codes", json::array{"a"}}}),
         201);
    Data(api().Post("/api/v1/rbac/roles", json::object{{"name", "Alpha"}, {"code", "x"}}), 201);
    Data(api().Post("/api/v1/rbac/roles",
                    json::object{{"name", "Mid"}, {"code", "m"}, {"permission_codes", json::array{"a", "b"}}}),
         201);

    json::array roles = ListRoles();
    std::vector<std::string> names;
    for (const auto& r : roles) names.emplace_back(r.at("name").as_string());
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Mid", "Zeta"}));
    // A role without permissions carries an empty array, not null, so clients can iterate over it
    // without a check.
    EXPECT_EQ(roles[0].at("permissions"), json::array{});
    EXPECT_EQ(CodesOf(roles[1]), (CodeSet{"a", "b"}));
    EXPECT_EQ(CodesOf(roles[2]), CodeSet{"a"});
    EXPECT_EQ(roles[2].at("permissions").as_array()[0].at("description"), "A");
}

// An update of an id that matches no row answers success with null data, and a delete gives the
// same message as a real one.
TEST_F(RBACTest, UnknownIdsChangeNothingAndAnswerSuccess) {
    CreatePermission("a");
    const std::string unknown = NewId();
    struct Case {
        std::string target;
        json::object body;
    };
    // The role row names the existing permission a, so a link could be attempted if the handler
    // did not stop at the missing role. The link count of zero below rules that out.
    const std::vector<Case> cases = {
        {"/api/v1/rbac/permissions/" + unknown, {{"code", "x"}}},
        {"/api/v1/rbac/roles/" + unknown, {{"name", "x"}, {"permission_codes", json::array{"a"}}}},
    };
    for (const auto& c : cases) {
        auto changed = api().Put(c.target, c.body);
        EXPECT_EQ(changed.status, 200) << c.target;
        EXPECT_EQ(changed.Json(), (json::value{{"success", true}, {"data", nullptr}, {"errors", nullptr}})) << c.target;
        auto deleted = api().Delete(c.target);
        EXPECT_EQ(deleted.status, 200) << c.target;
        EXPECT_EQ(deleted.Json(), (json::value{{"message", "deleted"}})) << c.target;
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM role_permissions"), 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM permissions WHERE code = 'x'"), 0);
}

// Links go with a deleted role or permission: the schema cascades them.
TEST_F(RBACTest, DeletesTakeTheirLinksAlong) {
    // Both roles hold a and b, which lets one deleted permission and one deleted role be told
    // apart in what remains.
    const std::string a(CreatePermission("a")["id"].as_string());
    CreatePermission("b");
    const std::string keep(CreateRole("keep", std::vector<std::string>{"a", "b"})["id"].as_string());
    const std::string gone(CreateRole("gone", std::vector<std::string>{"a", "b"})["id"].as_string());

    for (const std::string& target : {"/api/v1/rbac/permissions/" + a, "/api/v1/rbac/roles/" + gone}) {
        auto r = api().Delete(target);
        EXPECT_EQ(r.status, 200) << r.Describe();
        EXPECT_EQ(r.Json(), (json::value{{"message", "deleted"}}));
    }
    json::array roles = ListRoles();
    // Must hold before roles[0] is read. What is left is keep with b alone: a went with its
    // permission, and the other role took its own links along.
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].at("id"), json::value(keep));
    EXPECT_EQ(CodesOf(roles[0]), CodeSet{"b"});
    EXPECT_EQ(db().Count("SELECT count(*) FROM role_permissions WHERE role_id = $1", {gone}), 0);
}

// Pairs a bad id with a broken body to fix the order of the checks: such a request must answer
// "invalid id", so the id is examined before the body is parsed.
TEST_F(RBACTest, MalformedInputAnswers400AndTheIdGoesFirst) {
    const std::string permission(CreatePermission("a")["id"].as_string());
    const std::string role(CreateRole("r")["id"].as_string());
    struct Case {
        std::string method, target, body, error;
    };
    // The rows with a valid id or none reach the body check, which refuses broken JSON, an empty
    // body and members of the wrong type alike, down to a number inside the permission list.
    const std::vector<Case> cases = {
        {"PUT", "/api/v1/rbac/permissions/abc", "{not json", "invalid id"},
        {"DELETE", "/api/v1/rbac/permissions/abc", "", "invalid id"},
        {"PUT", "/api/v1/rbac/roles/abc", "{not json", "invalid id"},
        {"DELETE", "/api/v1/rbac/roles/abc", "", "invalid id"},
        {"POST", "/api/v1/rbac/permissions", "{not json", "invalid body"},
        {"POST", "/api/v1/rbac/permissions", "", "invalid body"},
        {"POST", "/api/v1/rbac/permissions", R"({"code":1})", "invalid body"},
        {"POST", "/api/v1/rbac/roles", R"({"code":"x","permission_codes":"a"})", "invalid body"},
        {"POST", "/api/v1/rbac/roles", R"({"code":"x","permission_codes":[1]})", "invalid body"},
        {"PUT", "/api/v1/rbac/permissions/" + permission, R"({"description":false})", "invalid body"},
        {"PUT", "/api/v1/rbac/roles/" + role, "{not json", "invalid body"},
        {"PUT", "/api/v1/rbac/roles/" + role, R"({"name":{}})", "invalid body"},
    };
    for (const auto& c : cases) {
        auto r = api().Request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(r.Json(), ErrorBody(c.error, 400)) << c.method << " " << c.target << " " << c.body;
    }
    // Only the role and permission made at the start remain, so no refused creation left a row.
    EXPECT_EQ(db().Count("SELECT count(*) FROM roles"), 1);
    EXPECT_EQ(db().Count("SELECT count(*) FROM permissions"), 1);
}

// Uses a client that never had a bearer token set; even the reading routes refuse it.
TEST_F(RBACTest, RoutesNeedAToken) {
    HttpClient anonymous = server().Client();
    for (const std::string target : {"/api/v1/rbac/permissions", "/api/v1/rbac/roles"}) {
        EXPECT_EQ(anonymous.Get(target).status, 401) << target;
    }
}

}  // namespace
}  // namespace kelvora::itest
