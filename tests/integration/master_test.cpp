// The reference data catalogue over HTTP: labels, priorities, institutions and disposition actions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// What tells one family from the others; the four share every rule below.
struct Family {
    std::string path;      // under /api/v1/master
    // Usually the same word as the path, but disposition-actions lists its records under
    // "actions".
    std::string list_key;  // member of the list answer
    // A create body with every field, in answer order.
    json::object full;
    // What a create of {} answers besides id and the times; optional fields are left out there.
    json::object defaults;
    // Members that must be absent from the answer to an empty create, because their value is null.
    std::vector<std::string> omitted_when_null;
    // An update body giving every field its empty value ("", 0, false).
    json::object zeros;
    // Create bodies and the member whose values the list must show in the given order.
    std::vector<json::object> unordered;
    // Its values tell the created records apart, so comparing them in sequence is enough to check
    // the sorting.
    std::string order_member;
    std::vector<json::value> expected_order;
};

// Lets the test framework print a failing parameter as its path instead of dumping the bytes of
// the struct.
std::ostream& operator<<(std::ostream& os, const Family& f) { return os << f.path; }

// To add a family, write full in the order of the answer, since the keys are compared in sequence,
// and begin it with a text field, since tests set that one to "changed". The create bodies in
// unordered must not clash on a unique column. For the actions, the expected order puts sort_order
// 1 and 2 first, and then those without one by label: A, B, C, D.
std::vector<Family> Families() {
    return {
        {
            "labels",
            "labels",
            {{"name", "Urgent"}, {"color", "#ff0000"}},
            {{"name", ""}},
            {"color"},
            {{"name", ""}, {"color", ""}},
            {{{"name", "b"}}, {{"name", "c"}, {"color", "x"}}, {{"name", "a"}}},
            "name",
            {"a", "b", "c"},
        },
        {
            "priorities",
            "priorities",
            {{"name", "High"}, {"level", 3}},
            {{"name", ""}, {"level", 0}},
            {},
            {{"name", ""}, {"level", 0}},
            {{{"name", "p3"}, {"level", 3}}, {{"name", "p1"}, {"level", 1}}, {{"name", "p2"}, {"level", 2}}},
            "level",
            {1, 2, 3},
        },
        {
            "institutions",
            "institutions",
            {{"name", "Ministry"},
             {"type", "government"},
             {"address", "Main street 1"},
             {"contact_person", "Desk"},
             {"phone", "+62 21 1234"},
             {"email", "desk@ministry.example"}},
            {{"name", ""}, {"type", ""}},
            {"address", "contact_person", "phone", "email"},
            {{"name", ""}, {"type", ""}, {"address", ""}, {"contact_person", ""}, {"phone", ""}, {"email", ""}},
            {{{"name", "Beta"}, {"type", "x"}}, {{"name", "Alpha"}, {"type", "y"}}, {{"name", "Gamma"}, {"type", "z"}}},
            "name",
            {"Alpha", "Beta", "Gamma"},
        },
        {
            "disposition-actions",
            "actions",
            {{"code", "REVIEW"},
             {"label", "Review"},
             {"description", "Review and answer"},
             {"requires_note", true},
             {"group_name", "follow-up"},
             {"sort_order", 5},
             {"is_active", false}},
            {{"code", ""}, {"label", ""}, {"requires_note", false}, {"is_active", true}},
            {"description", "group_name", "sort_order"},
            {{"code", ""},
             {"label", ""},
             {"description", ""},
             {"requires_note", false},
             {"group_name", ""},
             {"sort_order", 0},
             {"is_active", false}},
            {{{"code", "b"}, {"label", "B"}, {"sort_order", 2}},
             {{"code", "a"}, {"label", "A"}, {"sort_order", 1}},
             {{"code", "d"}, {"label", "D"}},
             {{"code", "c"}, {"label", "C"}}},
            "label",
            {"A", "B", "C", "D"},
        },
    };
}

// {"id", fields..., "created_at", "updated_at"}
std::vector<std::string> AnswerKeys(const json::object& fields) {
    // Builds the expected key sequence of a record. It relies on JSON objects keeping the order in
    // which their members were written.
    std::vector<std::string> keys{"id"};
    for (const auto& kv : fields) keys.emplace_back(kv.key());
    keys.emplace_back("created_at");
    keys.emplace_back("updated_at");
    return keys;
}

// The members of `expected` as they stand in `actual`.
void ExpectFields(const json::object& actual, const json::object& expected) {
    // Checks a subset: members of actual that are not expected go unnoticed, so tests that care
    // about extras or order compare the keys as well.
    for (const auto& kv : expected) {
        // The ASSERT leaves this helper before at() could throw on the missing member, but the
        // calling test continues.
        ASSERT_TRUE(actual.contains(kv.key())) << kv.key() << " missing in " << json::serialize(actual);
        EXPECT_EQ(actual.at(kv.key()), kv.value()) << kv.key() << " in " << json::serialize(actual);
    }
}

class MasterTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be looked at
        // here; otherwise the user would be created without a usable server.
        if (IsSkipped()) return;
        // The user must be in the database before the client acts for it, which is why the client
        // is an optional filled here and not a plain member.
        api_.emplace(ClientFor(CreateUser(db())));
    }

    // Valid once SetUp has run to its end.
    HttpClient& api() { return *api_; }

    // The data of a success envelope, checking the envelope and the status.
    json::object Data(const HttpResponse& r, int status) {
        EXPECT_EQ(r.status, status) << r.Describe();
        json::object body = r.Json().as_object();
        // Compares the key list, so a missing, extra or reordered member of the envelope fails
        // here, which comparing objects would not notice for the order.
        EXPECT_EQ(Keys(body), (std::vector<std::string>{"success", "data", "errors"})) << r.body;
        EXPECT_EQ(body["success"], true);
        EXPECT_TRUE(body["errors"].is_null());
        // Data that is no object gives an empty object, so the checks in the calling test report
        // what is missing.
        return body["data"].is_object() ? body["data"].as_object() : json::object{};
    }

    json::object Create(const std::string& path, const json::object& body) {
        return Data(api().Post("/api/v1/master/" + path, body), 201);
    }

    json::array List(const std::string& path, const std::string& key) {
        json::object data = Data(api().Get("/api/v1/master/" + path), 200);
        // The list answer holds the family's key and nothing beside it.
        EXPECT_EQ(Keys(data), std::vector<std::string>{key});
        return data[key].is_array() ? data[key].as_array() : json::array{};
    }

private:
    std::optional<HttpClient> api_;
};

// Runs each TEST_P below once per family, with a fixture set up anew for every run, so the
// expected list sizes start from an empty table.
class MasterFamilyTest : public MasterTest, public ::testing::WithParamInterface<Family> {
protected:
    const Family& family() const { return GetParam(); }
    // The suffix brings its own slash, as in "/" + id; without one the address is that of the
    // collection.
    std::string Url(std::string_view suffix = {}) const {
        return "/api/v1/master/" + family().path + std::string(suffix);
    }
};

TEST_P(MasterFamilyTest, CreateWithoutKeysStoresTheDefaults) {
    json::object created = Create(family().path, json::object{});
    // Optional fields that are null are left out; everything else is present, in order.
    EXPECT_EQ(Keys(created), AnswerKeys(family().defaults)) << json::serialize(created);
    ExpectFields(created, family().defaults);
    for (const auto& member : family().omitted_when_null) EXPECT_FALSE(created.contains(member)) << member;
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(created["id"].as_string().size(), 36u);

    json::array listed = List(family().path, family().list_key);
    ASSERT_EQ(listed.size(), 1u);
    // The list must show the record just as the create answered it, times included.
    EXPECT_EQ(listed[0], json::value(created));
}

// A list asked for again and again (its read then goes to the database with the guard's look-up) shows
// every change made between two requests.
TEST_P(MasterFamilyTest, AListAskedAgainShowsEveryChangeBetweenRequests) {
    // Repeats the empty read first, so that an answer kept from these requests would show up as
    // stale after the create.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(List(family().path, family().list_key).empty());
    json::object created = Create(family().path, family().full);
    json::array listed = List(family().path, family().list_key);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], json::value(created));
    const std::string id(created["id"].as_string());
    // The first field is a text in all four families, so the same update body works for each of
    // them.
    const auto& first = *family().full.begin();
    json::object updated = Data(api().Put(Url("/" + id), json::object{{first.key(), "changed"}}), 200);
    listed = List(family().path, family().list_key);
    ASSERT_EQ(listed.size(), 1u);
    // The list is compared with the answer of the update, not the create, so an outdated record
    // fails on the changed field and on updated_at.
    EXPECT_EQ(listed[0], json::value(updated));
    EXPECT_EQ(api().Delete(Url("/" + id)).status, 200);
    EXPECT_TRUE(List(family().path, family().list_key).empty());
}

TEST_P(MasterFamilyTest, CreateWithEveryFieldAnswersThemInOrder) {
    json::object created = Create(family().path, family().full);
    EXPECT_EQ(Keys(created), AnswerKeys(family().full));
    ExpectFields(created, family().full);
    // A fresh record carries one and the same time in both fields.
    EXPECT_EQ(created["created_at"], created["updated_at"]);
}

TEST_P(MasterFamilyTest, UpdateSetsCarriedKeysEvenToEmptyValuesAndLeavesTheRest) {
    json::object created = Create(family().path, family().full);
    const std::string id(created["id"].as_string());

    // Nulls and an empty object leave every field; only updated_at moves.
    json::object nulls;
    for (const auto& kv : family().full) nulls[kv.key()] = nullptr;
    // Runs after one another on the same record. Both answers are compared with the create's
    // updated_at, so each has to move away from that first time.
    for (const json::object& body : {nulls, json::object{}}) {
        json::object updated = Data(api().Put(Url("/" + id), body), 200);
        ExpectFields(updated, family().full);
        EXPECT_EQ(updated["created_at"], created["created_at"]);
        EXPECT_NE(updated["updated_at"], created["updated_at"]);
    }

    // One key changes one field.
    const auto& first = *family().full.begin();
    json::object one{{first.key(), "changed"}};
    // Starts from the full record and replaces one field, so the comparison also finds any other
    // field that the update disturbed.
    json::object expected = family().full;
    expected[first.key()] = one[first.key()];
    ExpectFields(Data(api().Put(Url("/" + id), one), 200), expected);

    // "", 0 and false are values like any other: they are written and shown (only null is omitted).
    json::object zeroed = Data(api().Put(Url("/" + id), family().zeros), 200);
    // The keys are those of the full record: optional fields set to "" or 0 stay in the answer,
    // while null ones would be left out.
    EXPECT_EQ(Keys(zeroed), AnswerKeys(family().full));
    ExpectFields(zeroed, family().zeros);
    json::array listed = List(family().path, family().list_key);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], json::value(zeroed));
}

TEST_P(MasterFamilyTest, ListsInTheFamilysOrder) {
    // The creation order differs from the expected one in every family, so a list in insertion
    // order would fail.
    for (const auto& body : family().unordered) Create(family().path, body);
    json::array listed = List(family().path, family().list_key);
    std::vector<json::value> shown;
    for (const auto& item : listed) shown.push_back(item.as_object().at(family().order_member));
    EXPECT_EQ(shown, family().expected_order);
}

TEST_P(MasterFamilyTest, EmptyTableListsAnEmptyList) {
    auto r = api().Get(Url());
    EXPECT_EQ(r.status, 200);
    // The list must be an empty array and not null, so clients can loop over it without a special
    // case.
    EXPECT_EQ(r.Json(),
              (json::value{{"success", true}, {"data", {{family().list_key, json::array{}}}}, {"errors", nullptr}}));
}

TEST_P(MasterFamilyTest, MalformedInputAnswers400AndTheIdGoesFirst) {
    const std::string id(Create(family().path, family().full)["id"].as_string());
    // Gives the first field an array, for example {"name":[1]} for labels and {"code":[1]} for
    // disposition actions. This is valid JSON, so the refusal comes from the type and not from
    // parsing.
    const std::string wrong_type = std::string(R"({")") + family().full.begin()->key().data() + R"(":[1]})";
    struct Case {
        std::string method, target, body, error;
    };
    // The first case breaks both id and body and expects "invalid id", which fixes the order of
    // the checks. An empty body and a body that is an array are refused like broken JSON.
    const std::vector<Case> cases = {
        {"PUT", Url("/abc"), "{not json", "invalid id"},
        {"PUT", Url("/abc"), "{}", "invalid id"},
        {"DELETE", Url("/abc"), "", "invalid id"},
        {"POST", Url(), "{not json", "invalid body"},
        {"POST", Url(), "", "invalid body"},
        {"POST", Url(), "[1]", "invalid body"},
        {"POST", Url(), wrong_type, "invalid body"},
        {"PUT", Url("/" + id), "{not json", "invalid body"},
        {"PUT", Url("/" + id), wrong_type, "invalid body"},
    };
    for (const auto& c : cases) {
        auto r = api().Request(c.method, c.target, c.body);
        EXPECT_EQ(r.status, 400) << c.method << " " << c.target << " " << c.body;
        EXPECT_EQ(r.Json(), ErrorBody(c.error, 400)) << c.method << " " << c.target << " " << c.body;
    }
    // Nothing was changed by the refused requests.
    json::array listed = List(family().path, family().list_key);
    // The record created at the start is still alone and unchanged, so neither the refused creates
    // nor the refused updates reached the table.
    ASSERT_EQ(listed.size(), 1u);
    ExpectFields(listed[0].as_object(), family().full);
}

TEST_P(MasterFamilyTest, UnknownIdFailsTheChangeAndIsDeletedQuietly) {
    const std::string unknown = NewId();
    // Sends a complete, valid body, so the missing record is the only reason left for the failure.
    auto changed = api().Put(Url("/" + unknown), family().full);
    EXPECT_EQ(changed.status, 500);
    EXPECT_EQ(changed.Json(), ErrorBody("record not found", 500));
    EXPECT_TRUE(List(family().path, family().list_key).empty()) << "the change must not insert";

    // Deleting what is not there gives the same answer as a real removal, so a client may repeat
    // the request.
    auto deleted = api().Delete(Url("/" + unknown));
    EXPECT_EQ(deleted.status, 200);
    EXPECT_EQ(deleted.Json(), (json::value{{"message", "deleted"}}));
}

TEST_P(MasterFamilyTest, DeleteRemovesTheRecord) {
    // Uses two different bodies because disposition actions have a unique code and would refuse
    // the same one twice.
    const std::string keep(Create(family().path, family().unordered[0])["id"].as_string());
    const std::string gone(Create(family().path, family().unordered[1])["id"].as_string());
    auto r = api().Delete(Url("/" + gone));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Json(), (json::value{{"message", "deleted"}}));
    json::array listed = List(family().path, family().list_key);
    ASSERT_EQ(listed.size(), 1u);
    // Comparing the id shows that the right one of the two records was removed, which the size
    // alone would not.
    EXPECT_EQ(listed[0].as_object().at("id"), json::value(keep));
}

// Test names may not contain hyphens, so disposition-actions becomes dispositionactions.
INSTANTIATE_TEST_SUITE_P(Families, MasterFamilyTest, ::testing::ValuesIn(Families()), [](const auto& test_case) {
    std::string name = test_case.param.path;
    std::erase(name, '-');
    return name;
});

// ---- What only some families have ----

TEST_F(MasterTest, DispositionActionFlagsFollowTheRequestOrTheirDefaults) {
    // The two flags have opposite defaults, is_active true and requires_note false. Each create
    // sends the non-default value of one flag and leaves the other out, so request and default are
    // both seen.
    json::object inactive = Create("disposition-actions", {{"code", "a"}, {"label", "A"}, {"is_active", false}});
    EXPECT_EQ(inactive["is_active"], false);
    EXPECT_EQ(inactive["requires_note"], false);
    json::object noted = Create("disposition-actions", {{"code", "b"}, {"label", "B"}, {"requires_note", true}});
    EXPECT_EQ(noted["is_active"], true);
    EXPECT_EQ(noted["requires_note"], true);
    // Reads the columns as well, so a default that was merely added to the answer would not pass.
    EXPECT_EQ(db().Scalar("SELECT is_active::text FROM disposition_actions WHERE code = 'a'"), "false");
    EXPECT_EQ(db().Scalar("SELECT is_active::text FROM disposition_actions WHERE code = 'b'"), "true");
}

TEST_F(MasterTest, DuplicateDispositionActionCodeAnswersTheDatabaseMessage) {
    Create("disposition-actions", {{"code", "REVIEW"}, {"label", "Review"}});
    // The label differs from the first one, so the refusal can only come from the code.
    auto r = api().Post("/api/v1/master/disposition-actions", json::object{{"code", "REVIEW"}, {"label", "Again"}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Json(),
              ErrorBody("ERROR: duplicate key value violates unique constraint \"disposition_actions_code_key\" "
                        "(SQLSTATE 23505)",
                        500));
    EXPECT_EQ(db().Count("SELECT count(*) FROM disposition_actions"), 1);
}

TEST_F(MasterTest, TextLongerThanItsColumnAnswersTheDatabaseMessage) {
    // The colour has 17 characters, one more than the 16 its column holds. The text is not cut to
    // fit; the database's message is answered.
    auto r = api().Post("/api/v1/master/labels", json::object{{"name", "x"}, {"color", std::string(17, 'f')}});
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.Json(), ErrorBody("ERROR: value too long for type character varying(16) (SQLSTATE 22001)", 500));
}

// Rows that other tables still point to are kept by the schema's foreign keys; the refusal is the answer.
TEST_F(MasterTest, DeleteRefusedByAForeignKeyAnswers500AndKeepsTheRow) {
    CreatedUser author = CreateUser(db());
    const std::string priority(Create("priorities", {{"name", "High"}, {"level", 1}})["id"].as_string());
    const std::string institution(Create("institutions", {{"name", "Ministry"}, {"type", "gov"}})["id"].as_string());
    const std::string action(Create("disposition-actions", {{"code", "R"}, {"label", "Review"}})["id"].as_string());
    // One letter points to both the priority and the institution, which covers two of the three
    // cases. These rows are written by SQL, since they belong to other routes.
    const std::string letter = *db().Scalar(
        "INSERT INTO letters_incoming (letter_number, subject, priority_id, sender_institution_id, created_by) "
        "VALUES ('L-1', 'Subject', $1, $2, $3) RETURNING id",
        {priority, institution, author.id});
    const std::string disposition =
        *db().Scalar("INSERT INTO letter_incoming_dispositions (letter_id, created_by) VALUES ($1, $2) RETURNING id",
                     {letter, author.id});
    // The link row is what holds the action; it needs a disposition, which in turn needs the
    // letter, so the inserts must run in this order.
    db().Exec("INSERT INTO letter_disposition_actions (disposition_id, action_id, created_by) VALUES ($1, $2, $3)",
              {disposition, action, author.id});

    struct Case {
        std::string path, id, table, constraint;
    };
    // The constraint is named after the referencing table, while table is the one whose row is
    // being deleted. Labels are not here, as no row is made that points to one.
    const std::vector<Case> cases = {
        {"priorities", priority, "priorities", "letters_incoming_priority_id_fkey"},
        {"institutions", institution, "institutions", "letters_incoming_sender_institution_id_fkey"},
        {"disposition-actions", action, "disposition_actions", "letter_disposition_actions_action_id_fkey"},
    };
    for (const auto& c : cases) {
        auto r = api().Delete("/api/v1/master/" + c.path + "/" + c.id);
        EXPECT_EQ(r.status, 500) << r.Describe();
        const std::string error(r.Json().as_object().at("error").as_string());
        // Checks the start and the end of the message and leaves its middle open, where the
        // database names the referencing table.
        EXPECT_TRUE(error.starts_with("ERROR: update or delete on table \"" + c.table +
                                      "\" violates foreign key constraint \"" + c.constraint + "\""))
            << error;
        EXPECT_TRUE(error.ends_with("(SQLSTATE 23503)")) << error;
        // The refusal must leave the row in place, so it is counted again by its id.
        EXPECT_EQ(db().Count("SELECT count(*) FROM " + c.table + " WHERE id = $1", {c.id}), 1);
    }
}

TEST_F(MasterTest, RoutesNeedAToken) {
    // A client without a token, in contrast to api(). All four paths are asked, so a family
    // registered outside the guard would be noticed.
    HttpClient anonymous = server().Client();
    for (const std::string path : {"labels", "priorities", "institutions", "disposition-actions"}) {
        auto r = anonymous.Get("/api/v1/master/" + path);
        EXPECT_EQ(r.status, 401) << path;
    }
}

}  // namespace
}  // namespace kelvora::itest
