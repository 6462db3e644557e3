/*
 * Exercises the disposition and discussion endpoints of incoming letters over HTTP, then compares
 * the answers with the rows left in the database. The fixture registers one letter before a test
 * body runs, and small helpers post a disposition or a message, expect 201 and return the data
 * object of the answer. The history endpoint then shows both kinds of record for a letter, oldest
 * first. Activity log rows are read through one helper by action type, and tests address its
 * columns by position, so its select list and those indexes must change together.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Reported as the department of a disposition whose caller belongs to none, so the API shows this
// text instead of leaving the field out.
constexpr const char* kNil = "00000000-0000-0000-0000-000000000000";
constexpr const char* kDispositions = "/api/v1/letters/dispositions/";
constexpr const char* kDiscussions = "/api/v1/letters/discussions/";

class LetterCollaborationTest : public ClerkServerTest {
protected:
    // A skip raised in the base SetUp only returns from that function, so this one has to ask
    // again before it sends a request.
    void SetUp() override {
        ClerkServerTest::SetUp();
        if (IsSkipped()) return;
        letter_ = RegisterLetter();
    }

    // EXPECT_EQ records a failure without stopping, so the id is looked up even after a wrong
    // status. The returned id belongs to a new letter on each call, which lets tests create a
    // second letter beside letter_.
    std::string RegisterLetter() {
        auto r = http().Post("/api/v1/letters/incoming", json::object{{"subject", "Subject"}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return Str(r.Json().at("data").at("id"));
    }
    // One VALUES row with RETURNING yields exactly one row when the insert succeeds, which is why
    // the result is dereferenced directly. Columns not named here, such as requires_note, are left
    // to the table.
    std::string Action(std::string_view code, std::string_view label) {
        return *db().Scalar(
            "INSERT INTO disposition_actions(code, label, created_at, updated_at) "
            "VALUES ($1, $2, now(), now()) RETURNING id",
            {code, label});
    }
    // One request returns both the dispositions and the discussions of a letter, so tests of
    // either kind read through here. The object is returned by value because the response ends
    // with this function.
    json::object History(HttpClient& c, const std::string& letter) {
        auto r = c.Get(std::string(kDispositions) + letter);
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // The default path_id is not a UUID on purpose: creating a disposition takes the letter from
    // letter_id in the body, and the path segment only has to be present.
    json::object Dispose(HttpClient& c, const json::object& body, std::string_view path_id = "any") {
        auto r = c.Post(std::string(kDispositions) + std::string(path_id), body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // Unlike Dispose, the letter in the path counts here: it becomes the letter of the message,
    // and the body carries no letter id.
    json::object Say(HttpClient& c, const std::string& letter, const json::object& body) {
        auto r = c.Post(std::string(kDiscussions) + letter, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // Columns by index: 0 letter, 1 actor, 2 actor's department, 3 target type, 4 target id, 5
    // context as text. The query filters by action only, so rows of other letters made in the same
    // test are counted too.
    SqlRows LogRows(std::string_view action) {
        return db().Exec(
            "SELECT letter_id::text, actor_user_id::text, actor_department_id::text, target_type, "
            "target_id::text, context::text FROM letter_incoming_activity_logs "
            "WHERE action_type = $1 ORDER BY occurred_at",
            {action});
    }

    // Set anew for each test by SetUp; gtest builds a fresh fixture object per test, so no id
    // carries over.
    std::string letter_;
};

// Follows one request into the four places it writes: the disposition, its target departments, its
// actions and the activity log. A second, smaller request then shows which parts are optional.
TEST_F(LetterCollaborationTest, DispositionToThreeDepartmentsWithTwoActions) {
    const std::string fin = EnsureDepartment(db(), {.code = "FIN"});
    const std::string law = EnsureDepartment(db(), {.code = "LAW"});
    const std::string ops = EnsureDepartment(db(), {.code = "OPS"});
    const std::string review = Action("review", "Review");
    const std::string sign = Action("sign", "Sign");

    // The caller's department replaces "from_department"; the body names the letter, not the path.
    auto data = Dispose(
        http(),
        {{"from_department", law},
         {"letter_id", letter_},
         {"to_department_ids", json::array{fin, law, ops}},
         {"notes", "Please handle"},
         {"selected_actions", json::array{{{"action_id", review}, {"note", "by Friday"}}, {{"action_id", sign}}}}},
        "not-a-uuid");
    const auto& list = data.at("dispositions").as_array();
    // Three target departments still make a single disposition; the departments are rows of a
    // separate table that point to it. ASSERT is needed because list[0] is read next.
    ASSERT_EQ(list.size(), 1u);
    const auto& d = list[0].as_object();
    const std::string id = Str(d.at("id"));
    // Comparing vectors is sensitive to order, so this checks the sequence of names that Keys
    // returns as well as which ones are present.
    EXPECT_EQ(Keys(d), (std::vector<std::string>{"id", "letter_id", "department_id", "notes", "created_by",
                                                 "created_at", "updated_at"}));
    EXPECT_EQ(Str(d.at("letter_id")), letter_);
    EXPECT_EQ(Str(d.at("department_id")), clerk_.department_ids.front());
    EXPECT_EQ(Str(d.at("notes")), "Please handle");
    EXPECT_EQ(Str(d.at("created_by")), clerk_.id);

    // There is no WHERE clause, so the comparison also proves that the table holds just this one
    // row. PostgreSQL writes a true boolean as t, here meaning that the disposition is still
    // unread.
    EXPECT_EQ(db().Exec("SELECT letter_id::text, department_id::text, notes, read_at IS NULL, created_by::text "
                        "FROM letter_incoming_dispositions"),
              (SqlRows{{letter_, clerk_.department_ids.front(), "Please handle", "t", clerk_.id}}));
    const SqlRows targets = db().Exec(
        "SELECT id::text, department_id::text, created_at FROM letter_incoming_dispositions_department "
        "WHERE letter_incoming_disposition_id = $1 ORDER BY created_at, department_id",
        {id});
    ASSERT_EQ(targets.size(), 3u);
    // Sorting with NULLS LAST fixes the order: the review action with its note comes first, then
    // sign. An action sent without a note is stored with SQL NULL, not with an empty text.
    EXPECT_EQ(db().Exec("SELECT action_id::text, note, created_by::text FROM letter_disposition_actions "
                        "WHERE disposition_id = $1 ORDER BY note NULLS LAST",
                        {id}),
              (SqlRows{{review, "by Friday", clerk_.id}, {sign, std::nullopt, clerk_.id}}));

    // One log row naming the disposition, with the department records as inserted, in request order.
    const SqlRows log = LogRows("disposition.created");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][0], letter_);
    EXPECT_EQ(log[0][1], clerk_.id);
    // The actor's department and the target type stay null in this log row, although the target id
    // is filled. Log rows of discussions do carry a target type.
    EXPECT_EQ(log[0][2], std::nullopt);
    EXPECT_EQ(log[0][3], std::nullopt);
    EXPECT_EQ(log[0][4], id);
    // The context is selected as text and parsed again, so spacing plays no part in the checks
    // below. Its key is singular but holds an array with one record per target department.
    const json::value context = json::parse(*log[0][5]);
    const auto& records = context.at("to_department_id").as_array();
    ASSERT_EQ(records.size(), 3u);
    // The sequence sent in to_department_ids. Record i of the log must belong to order[i], so
    // sorting the departments on the way would fail the loop below.
    const std::vector<std::string> order{fin, law, ops};
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& r = records[i].as_object();
        // The context is stored as jsonb, which orders keys by length first: id has 2 characters,
        // created_at 10, department_id 13, and the disposition key is the longest.
        EXPECT_EQ(Keys(r),
                  (std::vector<std::string>{"id", "created_at", "department_id", "letter_incoming_disposition_id"}));
        EXPECT_EQ(Str(r.at("department_id")), order[i]);
        EXPECT_EQ(Str(r.at("letter_incoming_disposition_id")), id);
        const std::string record_id = Str(r.at("id"));
        // The cast makes PostgreSQL compare instants rather than texts. The logged record must
        // therefore match a stored row in id, department and time at once, whatever format the
        // time was written in.
        EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_dispositions_department WHERE id = $1 AND "
                             "department_id = $2 AND created_at = $3::timestamptz",
                             {record_id, order[i], Str(r.at("created_at"))}),
                  1);
    }

    // Without actions: no action rows, still 201.
    auto plain = Dispose(http(), {{"letter_id", letter_}, {"to_department_ids", json::array{fin}}});
    // Notes that were not sent are left out of the answer instead of appearing as null.
    EXPECT_FALSE(plain.at("dispositions").at(0).as_object().contains("notes"));
    // Still the review and sign rows of the first request; the second one added none.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_disposition_actions"), 2);
}

// Covers refusals at three depths: an empty department list, a database constraint and an
// undecodable body. After the first two, the tables are checked for leftovers.
TEST_F(LetterCollaborationTest, DispositionRefusals) {
    const std::string fin = EnsureDepartment(db(), {.code = "FIN"});
    // A missing department list and an empty one are treated alike, and both are answered with 500
    // rather than 400.
    for (const json::object& body : {json::object{{"letter_id", letter_}},
                                     json::object{{"letter_id", letter_}, {"to_department_ids", json::array{}}}}) {
        SCOPED_TRACE(json::serialize(body));
        auto r = http().Post(std::string(kDispositions) + letter_, body);
        ASSERT_EQ(r.status, 500) << r.Describe();
        EXPECT_EQ(r.Json(), ErrorBody("empty slice found", 500));
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_dispositions"), 0);
    // Registering letter_ in SetUp already writes to this log, so letter.created rows are filtered
    // out before expecting zero.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE action_type <> 'letter.created'"),
              0);

    // A failed action insert takes the disposition and its departments with it.
    auto r = http().Post(std::string(kDispositions) + letter_,
                         json::object{{"letter_id", letter_},
                                      {"to_department_ids", json::array{fin}},
                                      {"selected_actions", json::array{{{"action_id", NewId()}}}}});
    ASSERT_EQ(r.status, 500) << r.Describe();
    // SQLSTATE 23503 is PostgreSQL's foreign key violation: the fresh id names no row in
    // disposition_actions. Only the end of the message is compared, which keeps constraint names
    // out of the test.
    EXPECT_TRUE(Str(r.Json().at("error")).ends_with("(SQLSTATE 23503)")) << r.body;
    // Zero is the right total for the whole table because the refusals earlier in this test stored
    // nothing either.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_dispositions"), 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_dispositions_department"), 0);

    // The bodies hold an id that is no UUID, a text in place of an array, a number in place of an
    // id, and no JSON at all. The first also lacks departments yet gets 400, so decoding comes
    // before the empty list check.
    for (const char* body : {R"({"letter_id": "x"})", R"({"to_department_ids": "FIN"})",
                             R"({"selected_actions": [{"action_id": 1}]})", "nope"}) {
        SCOPED_TRACE(body);
        // Request takes the body as raw text, which is what allows a body that is not JSON to be
        // sent.
        auto bad = http().Request("POST", std::string(kDispositions) + letter_, body);
        ASSERT_EQ(bad.status, 400) << bad.Describe();
        EXPECT_EQ(bad.Json(), ErrorBody("invalid body", 400));
    }
    // Reading does check the letter id in the path, whereas posting a disposition ignores it.
    auto bad_id = http().Get(std::string(kDispositions) + "nope");
    ASSERT_EQ(bad_id.status, 400) << bad_id.Describe();
    EXPECT_EQ(bad_id.Json(), ErrorBody("invalid letter_id", 400));

    // A letter id without anything gives two empty lists.
    EXPECT_EQ(History(http(), NewId()),
              (json::object{{"dispositions", json::array{}}, {"discussions", json::array{}}}));
}

// Builds two contrasting dispositions of one letter, the first with every optional part and the
// second with none, and compares how the history renders each.
TEST_F(LetterCollaborationTest, HistoryOldestFirstWithNotesAndAMissingDepartment) {
    const std::string fin = EnsureDepartment(db(), {.code = "FIN", .name = "Finance", .path = "/org/fin"});
    const std::string law = EnsureDepartment(db(), {.code = "LAW", .name = "Legal"});
    const std::string review = Action("review", "Review");
    auto loner = CreateUser(db(), {.name = "Loner", .departments = {}});
    HttpClient loner_http = ClientFor(loner);

    auto first = Dispose(http(), {{"letter_id", letter_},
                                  {"to_department_ids", json::array{fin, law}},
                                  {"notes", "first"},
                                  {"selected_actions", json::array{{{"action_id", review}, {"note", "n1"}}}}});
    // A caller without a department disposes from the nil UUID.
    auto second = Dispose(loner_http, {{"letter_id", letter_}, {"to_department_ids", json::array{fin}}});
    EXPECT_EQ(Str(second.at("dispositions").at(0).at("department_id")), kNil);
    const std::string first_id = Str(first.at("dispositions").at(0).at("id"));
    const std::string second_id = Str(second.at("dispositions").at(0).at("id"));
    // Notes are inserted directly, one with a user and one without, so that both shapes of a note
    // occur in the history below.
    db().Exec(
        "INSERT INTO disposition_notes(disposition_id, user_id, note, created_at) VALUES ($1, $2, 'noted', now())",
        {first_id, loner.id});
    db().Exec("INSERT INTO disposition_notes(disposition_id, note, created_at) VALUES ($1, 'anonymous', now())",
              {first_id});
    // Another letter's disposition stays out.
    Dispose(http(), {{"letter_id", RegisterLetter()}, {"to_department_ids", json::array{law}}});

    const json::object history = History(http(), letter_);
    EXPECT_EQ(history.at("discussions"), json::array{});
    const auto& list = history.at("dispositions").as_array();
    // Three dispositions exist by now, but the third belongs to another letter. The two left are
    // in order of creation, which is what the indexes 0 and 1 rely on.
    ASSERT_EQ(list.size(), 2u);

    const auto& a = list[0].as_object();
    EXPECT_EQ(Str(a.at("id")), first_id);
    EXPECT_EQ(Keys(a),
              (std::vector<std::string>{"id", "letter_id", "department_id", "notes", "created_by", "created_at",
                                        "updated_at", "department", "departments", "actions", "disposition_notes"}));
    EXPECT_EQ(
        a.at("department"),
        (json::object{
            {"id", clerk_.department_ids.front()}, {"name", "Department SEC"}, {"code", "SEC"}, {"path", "/SEC"}}));
    const auto& departments = a.at("departments").as_array();
    ASSERT_EQ(departments.size(), 2u);
    // Entries are matched by department id instead of position, so the test does not depend on the
    // order of the two targets.
    for (const auto& t : departments) {
        EXPECT_EQ(Keys(t), (std::vector<std::string>{"id", "department_id", "created_at", "department"}));
        if (Str(t.at("department_id")) == fin) {
            EXPECT_EQ(t.at("department"),
                      (json::object{{"id", fin}, {"name", "Finance"}, {"code", "FIN"}, {"path", "/org/fin"}}));
        } else {
            EXPECT_EQ(Str(t.at("department").at("name")), "Legal");
        }
    }
    const auto& actions = a.at("actions").as_array();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(Keys(actions[0]),
              (std::vector<std::string>{"id", "action_id", "action", "note", "created_by", "created_at"}));
    EXPECT_EQ(Str(actions[0].at("note")), "n1");
    EXPECT_EQ(Str(actions[0].at("action").at("id")), review);
    EXPECT_EQ(Str(actions[0].at("action").at("code")), "review");
    // The helper that created this action gave only code and label, so false is what the API shows
    // when requires_note was not set.
    EXPECT_EQ(actions[0].at("action").at("requires_note"), false);
    const auto& notes = a.at("disposition_notes").as_array();
    ASSERT_EQ(notes.size(), 2u);
    // As with the departments, notes are told apart by content, here their text, and not by
    // position.
    for (const auto& n : notes) {
        if (Str(n.at("note")) == "noted") {
            EXPECT_EQ(Str(n.at("user_id")), loner.id);
            const auto& user = n.at("user").as_object();
            EXPECT_EQ(Keys(user), (std::vector<std::string>{"id", "name", "email", "is_active", "created_at",
                                                            "updated_at", "department_response"}));
            EXPECT_EQ(Str(user.at("name")), "Loner");
            // The key is present and null, unlike the optional fields that are left out when they
            // have no value.
            EXPECT_EQ(user.at("department_response"), nullptr);
        } else {
            // A note without a user omits both user_id and user instead of showing them as null.
            EXPECT_EQ(Keys(n), (std::vector<std::string>{"id", "note", "created_at"}));
        }
    }

    // The second: the nil department shown with empty fields, empty lists rather than null.
    const auto& b = list[1].as_object();
    EXPECT_EQ(Str(b.at("id")), second_id);
    EXPECT_EQ(b.at("department"), (json::object{{"id", kNil}, {"name", ""}, {"code", ""}, {"path", ""}}));
    // An absent text is omitted, while the absent actions and notes below it are empty arrays.
    EXPECT_FALSE(b.contains("notes"));
    EXPECT_EQ(b.at("actions"), json::array{});
    EXPECT_EQ(b.at("disposition_notes"), json::array{});
    EXPECT_EQ(b.at("departments").as_array().size(), 1u);
}

// Four messages from two authors cover valid, junk, repeated and missing mentions. The history
// must resolve them to users, while the stored mentions value comes back as it was sent.
TEST_F(LetterCollaborationTest, MentionsAcrossMessagesAndTheListing) {
    auto ana = CreateUser(db(), {.name = "Ana"});
    auto ben = CreateUser(db(), {.name = "Ben", .with_profile = false});
    // CreateUser has already made a profile row for Ana, so an update is enough. Ben has no such
    // row, which gives the contrast checked further down.
    db().Exec("UPDATE user_profiles SET display_name = 'A.', timezone = 'UTC' WHERE user_id = $1", {ana.id});

    auto m1 = Say(
        http(), letter_,
        {{"message", "Hi <all> & welcome"}, {"mentions", {{"user_ids", json::array{ana.id, ben.id}}, {"tag", "x"}}}});
    HttpClient ana_http = ClientFor(ana);
    auto m2 = Say(ana_http, letter_,
                  {{"message", "Reply"},
                   {"parent_id", Str(m1.at("id"))},
                   {"mentions", {{"user_ids", json::array{ben.id, "junk", 5, NewId(), ben.id}}}}});
    // Only user_ids is read as a list of mentioned users, so Ana's id under another key mentions
    // nobody.
    auto m3 = Say(http(), letter_, {{"message", "No mentions key"}, {"mentions", {{"people", json::array{ana.id}}}}});
    Say(http(), RegisterLetter(), {{"message", "elsewhere"}});

    // The answer of a new message has no author, no mentioned users, no edit time.
    EXPECT_EQ(Keys(m1), (std::vector<std::string>{"id", "letter_id", "user_id", "message", "mentions", "created_at",
                                                  "updated_at"}));
    EXPECT_EQ(Str(m2.at("parent_id")), Str(m1.at("id")));

    const json::object history = History(http(), letter_);
    const auto& list = history.at("discussions").as_array();
    ASSERT_EQ(list.size(), 3u);
    // Returns the names in answer order. A missing mentioned_users key gives an empty list, so
    // callers cannot tell it from an empty array.
    auto mentioned = [](const json::value& d) {
        std::vector<std::string> names;
        if (!d.as_object().contains("mentioned_users")) return names;
        for (const auto& u : d.at("mentioned_users").as_array()) names.emplace_back(Str(u.at("name")));
        return names;
    };
    EXPECT_EQ(Str(list[0].at("id")), Str(m1.at("id")));
    EXPECT_EQ(Str(list[2].at("id")), Str(m3.at("id")));
    EXPECT_EQ(mentioned(list[0]), (std::vector<std::string>{"Ana", "Ben"}));
    // Of the five entries sent, "junk" is no UUID, 5 is no text and the fresh id names no user, so
    // these drop out. Ben was listed twice and appears twice: duplicates are kept.
    EXPECT_EQ(mentioned(list[1]), (std::vector<std::string>{"Ben", "Ben"}));
    EXPECT_EQ(mentioned(list[2]), std::vector<std::string>{});
    // Equality covers the whole value, so the extra tag key has to survive storage too.
    EXPECT_EQ(list[0].at("mentions"), m1.at("mentions"));
    EXPECT_EQ(Str(list[0].at("message")), "Hi <all> & welcome");

    // Authors with their profiles; a user without a profile row has none.
    const auto& author = list[1].at("user").as_object();
    EXPECT_EQ(Str(author.at("id")), ana.id);
    EXPECT_EQ(author.at("department_response"), nullptr);
    // The user object has no roles key at all, while the profile inside it has one that is null.
    EXPECT_FALSE(author.contains("roles"));
    const auto& profile = author.at("profile").as_object();
    EXPECT_EQ(Str(profile.at("full_name")), "Ana");
    EXPECT_EQ(Str(profile.at("display_name")), "A.");
    EXPECT_EQ(Str(profile.at("timezone")), "UTC");
    EXPECT_EQ(profile.at("preferences"), nullptr);
    EXPECT_EQ(profile.at("roles"), nullptr);
    // The profile is expected to show this fixed year 1 instant and not the time at which its row
    // was made.
    EXPECT_EQ(Str(profile.at("created_at")), "0001-01-01T00:00:00Z");
    EXPECT_FALSE(profile.contains("last_seen_at"));
    // Index 1 is Ben, who has no profile row, so the key is left out.
    EXPECT_FALSE(list[0].at("mentioned_users").at(1).as_object().contains("profile"));
    EXPECT_EQ(Str(list[0].at("user").at("name")), "Clerk");

    // The log rows of the messages.
    const SqlRows log = LogRows("discussion.created");
    // Three messages of this letter plus the one sent to the other letter, since LogRows does not
    // filter by letter.
    ASSERT_EQ(log.size(), 4u);
    // Compared as raw text, so the jsonb form matters: a space after each colon and comma, and
    // message before parent_id because its key is shorter. A message that starts a thread logs a
    // null parent.
    EXPECT_EQ(log[0], (SqlRow{letter_, clerk_.id, std::nullopt, "discussion", Str(m1.at("id")),
                              R"({"message": "Hi <all> & welcome", "parent_id": null})"}));
    EXPECT_EQ(json::parse(*log[1][5]).at("parent_id"), m1.at("id"));
}

// Two edits of one message show that the fields are treated differently: mentions left out of the
// body keep their stored value, but a message left out becomes empty.
TEST_F(LetterCollaborationTest, EditingAMessage) {
    auto m = Say(http(), letter_, {{"message", "Draft"}, {"mentions", {{"user_ids", json::array{clerk_.id}}}}});
    const std::string id = Str(m.at("id"));
    const std::string other_letter = RegisterLetter();

    // Without mentions: the message is replaced and the stored mentions stay. Through another letter's
    // path the discussion still changes, is logged under the path's letter and keeps its own letter.
    auto r = http().Put(std::string(kDiscussions) + other_letter + "/" + id, json::object{{"message", "Final"}});
    ASSERT_EQ(r.status, 200) << r.Describe();
    const json::object edited = r.Json().as_object().at("data").as_object();
    EXPECT_EQ(Str(edited.at("message")), "Final");
    EXPECT_EQ(Str(edited.at("letter_id")), letter_);
    EXPECT_EQ(edited.at("mentions"), m.at("mentions"));
    EXPECT_TRUE(edited.contains("edited_at"));
    // The edit must move updated_at on from the value in the creation answer, while created_at
    // stays equal.
    EXPECT_NE(edited.at("updated_at"), m.at("updated_at"));
    EXPECT_EQ(edited.at("created_at"), m.at("created_at"));
    EXPECT_FALSE(edited.contains("user"));
    // The pieces around the id join to an object whose user_ids array holds that one id, spaced as
    // jsonb prints it.
    EXPECT_EQ(db().Exec("SELECT message, mentions::text, edited_at IS NOT NULL FROM letter_incoming_discussions "
                        "WHERE id = $1",
                        {id}),
              (SqlRows{{"Final", R"({"user_ids": [")" + clerk_.id + R"("]})", "t"}}));
    // The first column is the letter from the path, not the one the message belongs to. Both
    // context keys have 11 characters, so jsonb falls back to comparing bytes and puts new_message
    // first.
    EXPECT_EQ(LogRows("discussion.updated"), (SqlRows{{other_letter, clerk_.id, std::nullopt, "discussion", id,
                                                       R"({"new_message": "Final", "old_message": "Draft"})"}}));

    // Without message: the empty text; new mentions replace the old ones.
    r = http().Put(std::string(kDiscussions) + letter_ + "/" + id,
                   json::object{{"mentions", {{"user_ids", json::array{}}}}});
    ASSERT_EQ(r.status, 200) << r.Describe();
    EXPECT_EQ(Str(r.Json().at("data").at("message")), "");
    EXPECT_EQ(db().Scalar("SELECT mentions::text FROM letter_incoming_discussions WHERE id = $1", {id}),
              R"({"user_ids": []})");
    // One row for each edit, although the two were logged under different letters.
    EXPECT_EQ(LogRows("discussion.updated").size(), 2u);
}

TEST_F(LetterCollaborationTest, OnlyTheAuthorEditsAMessage) {
    auto m = Say(http(), letter_, {{"message", "Mine"}});
    const std::string id = Str(m.at("id"));
    // The intruder is in SEC, the clerk's own department, so the refusal shows that sharing a
    // department with the author is not enough.
    auto intruder = CreateUser(db(), {.name = "Intruder", .departments = {"SEC"}});

    auto r =
        ClientFor(intruder).Put(std::string(kDiscussions) + letter_ + "/" + id, json::object{{"message", "Theirs"}});
    ASSERT_EQ(r.status, 403) << r.Describe();
    EXPECT_EQ(r.Json(), ErrorBody("forbidden", 403));
    // A null edited_at beside the old text shows that the refused edit left the row alone.
    EXPECT_EQ(db().Exec("SELECT message, edited_at FROM letter_incoming_discussions WHERE id = $1", {id}),
              (SqlRows{{"Mine", std::nullopt}}));
    EXPECT_TRUE(LogRows("discussion.updated").empty());
}

TEST_F(LetterCollaborationTest, DiscussionRefusalsInOrder) {
    const std::string unknown = NewId();
    // Several cases are wrong in more than one way, and the expected error shows which check runs
    // first. For PUT the order is letter id, discussion id, body, then the lookup: an unknown id
    // with a broken body gets 400, with a valid body 500.
    const std::vector<RefusalCase> cases = {
        {"POST", std::string(kDiscussions) + "nope", "{", 400, "invalid letter_id"},
        {"POST", std::string(kDiscussions) + letter_, R"({"mentions": [1]})", 400, "invalid body"},
        {"POST", std::string(kDiscussions) + letter_, R"({"parent_id": "x"})", 400, "invalid body"},
        {"PUT", std::string(kDiscussions) + "nope/nope", "{", 400, "invalid letter_id"},
        {"PUT", std::string(kDiscussions) + letter_ + "/nope", "{", 400, "invalid discussion_id"},
        {"PUT", std::string(kDiscussions) + letter_ + "/" + unknown, "{", 400, "invalid body"},
        {"PUT", std::string(kDiscussions) + letter_ + "/" + unknown, R"({"message": "x"})", 500, "record not found"},
    };
    ExpectRefusals(http(), cases);

    // A message without mentions stores a jsonb null; the database refuses an unknown letter.
    auto m = Say(http(), letter_, {{"message", ""}});
    EXPECT_FALSE(m.contains("mentions"));
    // jsonb_typeof gives the text null for a JSON null but SQL NULL for an SQL NULL, so this tells
    // the two apart. The same message also shows that an empty text is accepted.
    EXPECT_EQ(
        db().Scalar("SELECT jsonb_typeof(mentions) FROM letter_incoming_discussions WHERE id = $1", {Str(m.at("id"))}),
        "null");
    auto r = http().Post(std::string(kDiscussions) + unknown, json::object{{"message", "lost"}});
    ASSERT_EQ(r.status, 500) << r.Describe();
    EXPECT_TRUE(Str(r.Json().at("error")).ends_with("(SQLSTATE 23503)")) << r.body;
    // Only the empty message was logged; the post to the unknown letter left no row.
    EXPECT_TRUE(LogRows("discussion.created").size() == 1u);
}

}  // namespace
}  // namespace kelvora::itest
