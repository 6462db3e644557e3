// Events of the letter workflows, through the real server: which changes write which events, for whom.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Sends letter changes to the server over HTTP as different users, then checks the events they
// leave behind. The outcome is read in two ways: straight from the events and event_audience
// tables, which shows every row and its audience, and through the list and ticket endpoints, which
// show what one caller gets. The fixture first creates the users and the setting that makes the
// FIN department the recipients of incoming letters. Since the tests compare exact rows and
// counts, they rely on starting with no events in the database, and the order of their requests
// fixes the expected order of events.
constexpr const char* kLetters = "/api/v1/letters/incoming";

// Returns a copy, so the object may outlive the response. A caller that keeps references into it
// must first store it in a named variable.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

class EventsTest : public ServerTest {
protected:
    // A skip raised in the base SetUp only leaves that function, so IsSkipped() is checked before
    // the database is used.
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        law_ = EnsureDepartment(db(), {.code = "LAW"});
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        reader_ = CreateUser(db(), {.name = "Reader", .departments = {"FIN"}});
        second_reader_ = CreateUser(db(), {.name = "Second reader", .departments = {"FIN"}});
        lawyer_ = CreateUser(db(), {.name = "Lawyer", .departments = {"LAW"}});
        // The setting names departments by code. reader_ and second_reader_ are in FIN and so form
        // the audience of a registered letter; the clerk in SEC and the lawyer in LAW stay outside
        // it, which lets the tests tell recipients from actors and mentioned users.
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', "
            "'{\"department_codes\": [\"FIN\"]}')");
        // The clients sit in optionals because they can be built only once their users exist.
        // clerk() and reader() dereference them unchecked, so they may be called only after a
        // SetUp that was not skipped.
        clerk_http_.emplace(ClientFor(clerk_));
        reader_http_.emplace(ClientFor(reader_));
    }

    HttpClient& clerk() { return *clerk_http_; }
    HttpClient& reader() { return *reader_http_; }

    // Uses EXPECT because ASSERT cannot return from a function with a result. On a failed
    // registration the id is empty, and the error body is not searched for one.
    std::string Register(const std::string& subject) {
        auto r = clerk().Post(kLetters, json::object{{"subject", subject}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // type, actor, letter and the sorted audience of every event, in id order.
    SqlRows Events() {
        // The subquery folds the audience into one column, so an event gives one row however many
        // users it has, and an event without any still appears, with a null.
        return db().Exec(
            "SELECT e.type, e.actor_user_id::text, e.letter_id::text, "
            "(SELECT string_agg(a.user_id::text, ',' ORDER BY a.user_id) FROM event_audience a "
            "WHERE a.event_id = e.id) FROM events e ORDER BY e.id");
    }
    // Builds the text that string_agg yields in Events(): ids {b, a} become "a,b". Sorting the
    // strings matches the database's order by user_id, because lower-case UUID text sorts as the
    // UUIDs themselves do.
    std::string Audience(std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        std::string out;
        for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
        return out;
    }
    // Needs at least one event, as the scalar is dereferenced unchecked. Call it directly after
    // the change of interest, since any later event takes its place.
    json::object LastData() {
        return ParseJsonText(*db().Scalar("SELECT data::text FROM events ORDER BY id DESC LIMIT 1")).as_object();
    }
    static json::value ParseJsonText(const std::string& text) { return json::parse(text); }

    // The department's id, which a disposition takes, whereas CreateUser takes the code.
    std::string law_;
    CreatedUser clerk_, reader_, second_reader_, lawyer_;
    std::optional<HttpClient> clerk_http_, reader_http_;
};

TEST_F(EventsTest, EachChangeWritesItsEventForTheUsersItConcerns) {
    // A registration that fails leaves no event.
    auto refused = clerk().Post(kLetters, json::object{{"subject", "Bad"}, {"priority_id", NewId()}});
    // The fresh random id matches no priority, so the registration fails and the count below must
    // still be zero.
    EXPECT_EQ(refused.status, 500) << refused.Describe();
    EXPECT_EQ(db().Count("SELECT count(*) FROM events"), 0);

    const std::string letter = Register("Events");
    const std::string recipients = Audience({reader_.id, second_reader_.id});
    ASSERT_EQ(Events(), (SqlRows{{"letter.registered", clerk_.id, letter, recipients}}));
    // The server assigns the number, so the expected value is read from the letter's own row.
    const std::string number = *db().Scalar("SELECT letter_number FROM letters_incoming WHERE id = $1", {letter});
    EXPECT_EQ(LastData(), (json::object{{"letter_id", letter}, {"letter_number", number}, {"subject", "Events"}}));

    ASSERT_EQ(clerk().Put(std::string(kLetters) + "/" + letter, json::object{{"subject", "Events, again"}}).status,
              200);
    ASSERT_EQ(clerk().Put(std::string(kLetters) + "/" + letter, json::object{}).status, 200);  // changes nothing
    ASSERT_EQ(clerk()
                  .Post("/api/v1/letters/dispositions/" + letter,
                        json::object{{"letter_id", letter}, {"to_department_ids", json::array{law_}}})
                  .status,
              201);
    auto said =
        clerk().Post("/api/v1/letters/discussions/" + letter,
                     json::object{{"message", "See this"}, {"mentions", {{"user_ids", json::array{lawyer_.id}}}}});
    ASSERT_EQ(said.status, 201) << said.Describe();
    const std::string discussion = Str(Data(said).at("id"));
    // An edit announces only the newly mentioned.
    ASSERT_EQ(clerk()
                  .Put("/api/v1/letters/discussions/" + letter + "/" + discussion,
                       json::object{{"message", "See this, both"},
                                    {"mentions", {{"user_ids", json::array{lawyer_.id, reader_.id}}}}})
                  .status,
              200);
    // Without a "mentions" key the edit announces nobody, so it adds no row to the expected list.
    ASSERT_EQ(
        clerk()
            .Put("/api/v1/letters/discussions/" + letter + "/" + discussion, json::object{{"message", "Same people"}})
            .status,
        200);
    // The first read changes the receipt and writes an event for the reader alone; the repeat also
    // answers 200 but writes nothing.
    ASSERT_EQ(reader().Post(std::string(kLetters) + "/" + letter + "/read", json::object{}).status, 200);
    ASSERT_EQ(reader().Post(std::string(kLetters) + "/" + letter + "/read", json::object{}).status, 200);
    EXPECT_EQ(Str(LastData().at("status")), "read");
    // Deleting twice answers 200 both times, yet only one letter.removed is expected.
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + letter).status, 200);
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + letter).status, 200);

    // Ten requests follow the registration, and four of them are silent: the empty update, the
    // edit without mentions, the second read and the second delete. That leaves six events plus
    // the registration, seven rows. Comparing the whole list also catches an extra event.
    const SqlRows want = {
        {"letter.registered", clerk_.id, letter, recipients},   {"letter.updated", clerk_.id, letter, recipients},
        {"disposition.created", clerk_.id, letter, lawyer_.id}, {"discussion.mention", clerk_.id, letter, lawyer_.id},
        {"discussion.mention", clerk_.id, letter, reader_.id},  {"receipt.changed", reader_.id, letter, reader_.id},
        {"letter.removed", clerk_.id, letter, recipients},
    };
    EXPECT_EQ(Events(), want);
}

// The catch-up list: the caller's events oldest first, paged by the cursor, without muted types.
TEST_F(EventsTest, TheListPagesTheCallersEventsAndLeavesOutMutedTypes) {
    const std::string first = Register("One");
    const std::string second = Register("Two");
    ASSERT_EQ(reader().Post(std::string(kLetters) + "/" + first + "/read", json::object{}).status, 200);
    Register("Not for the clerk's list");

    auto all = reader().Get("/api/v1/events");
    ASSERT_EQ(all.status, 200) << all.Describe();
    // The named copy keeps the array alive for the references taken below.
    const json::object listed = Data(all);
    const json::array& events = listed.at("events").as_array();
    // Must be an ASSERT, because the code below indexes up to 3.
    ASSERT_EQ(events.size(), 4u);
    std::vector<std::string> types;
    for (const auto& e : events) types.emplace_back(Str(e.as_object().at("type")));
    EXPECT_EQ(types, (std::vector<std::string>{"letter.registered", "letter.registered", "receipt.changed",
                                               "letter.registered"}));
    const auto& one = events.at(0).as_object();
    EXPECT_EQ(Keys(one), (std::vector<std::string>{"id", "type", "occurred_at", "actor_user_id", "letter_id", "data"}));
    EXPECT_EQ(Str(one.at("actor_user_id")), clerk_.id);
    EXPECT_EQ(Str(one.at("letter_id")), first);
    EXPECT_EQ(Str(one.at("data").as_object().at("subject")), "One");
    // "next" is the id of the last event on the page, ready to be passed back as ?after=.
    EXPECT_EQ(listed.at("next"), events.at(3).as_object().at("id"));
    // The clerk caused three of these events but is in no audience, so acting alone does not put
    // an event in one's list.
    EXPECT_EQ(Data(clerk().Get("/api/v1/events")).at("events").as_array().size(), 0u);

    // Pages of two walk the same events; past the end the cursor stays.
    const std::int64_t id1 = events.at(1).as_object().at("id").as_int64();
    auto page = Data(reader().Get("/api/v1/events?limit=2"));
    EXPECT_EQ(page.at("events").as_array(), (json::array{events.at(0), events.at(1)}));
    EXPECT_EQ(page.at("next").as_int64(), id1);
    // The cursor is exclusive: after the id of event 1 come events 2 and 3, with no repeat.
    page = Data(reader().Get("/api/v1/events?limit=2&after=" + std::to_string(id1)));
    EXPECT_EQ(page.at("events").as_array(), (json::array{events.at(2), events.at(3)}));
    const std::int64_t last = page.at("next").as_int64();
    page = Data(reader().Get("/api/v1/events?after=" + std::to_string(last)));
    EXPECT_EQ(page, (json::object{{"events", json::array{}}, {"next", last}}));
    // A limit far above the number of events is accepted, unlike 0, which is refused below.
    EXPECT_EQ(Data(reader().Get("/api/v1/events?limit=5000")).at("events").as_array().size(), 4u);

    // Muting a type leaves it out; the profile keeps the keys it does not know.
    auto muted = reader().Put(
        "/api/v1/users/profile",
        json::object{{"notification_prefs",
                      {{"events", {{"receipt.changed", false}, {"letter.updated", true}}}, {"digest", "weekly"}}}});
    ASSERT_EQ(muted.status, 200) << muted.Describe();
    // The receipt event was committed before the type was muted and is now missing, so muting
    // applies when the list is read.
    const json::array without = Data(reader().Get("/api/v1/events")).at("events").as_array();
    EXPECT_EQ(without, (json::array{events.at(0), events.at(1), events.at(3)}));
    auto profile = reader().Get("/api/v1/users/profile");
    EXPECT_NE(profile.body.find("\"digest\":\"weekly\""), std::string::npos) << profile.body;
    (void)second;

    struct Case {
        std::string query;
        int status;
        std::string error;
    };
    // Retention took the first event: its cursor is too old.
    const std::string oldest = std::to_string(events.at(0).as_object().at("id").as_int64());
    db().Exec("DELETE FROM events WHERE id = $1", {oldest});
    // The twenty-digit cursor exceeds the largest 64-bit integer, 9223372036854775807, and must be
    // refused like text, not wrapped round to some valid id.
    const std::vector<Case> cases = {
        {"?after=abc", 400, "invalid cursor"},       {"?after=-1", 400, "invalid cursor"},
        {"?after=1.5", 400, "invalid cursor"},       {"?after=99999999999999999999", 400, "invalid cursor"},
        {"?limit=0", 400, "invalid limit"},          {"?limit=x", 400, "invalid limit"},
        {"?after=" + oldest, 410, "cursor too old"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        auto r = reader().Get("/api/v1/events" + tc.query);
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.Json(), ErrorBody(tc.error, tc.status));
    }
    // Zero means from the start and stays valid after retention, unlike the id of a deleted event.
    EXPECT_EQ(reader().Get("/api/v1/events?after=0").status, 200);
}

TEST_F(EventsTest, ATicketIsRandomShortLivedAndKeptOnlyAsItsHash) {
    auto first = reader().Post("/api/v1/events/ticket", json::object{});
    ASSERT_EQ(first.status, 201) << first.Describe();
    auto second = reader().Post("/api/v1/events/ticket", json::object{});
    const std::string ticket = Str(Data(first).at("ticket"));
    EXPECT_EQ(ticket.size(), 64u);
    EXPECT_NE(ticket, Str(Data(second).at("ticket")));
    EXPECT_EQ(Keys(Data(first)), (std::vector<std::string>{"ticket", "expires_at"}));
    // The hash is taken over the ticket's characters as sent, not over bytes decoded from them.
    // The window around one minute leaves ten seconds for a slow run between issue and check.
    EXPECT_EQ(
        db().Count(
            "SELECT count(*) FROM event_tickets WHERE user_id = $1 AND ticket_hash = encode(sha256($2::bytea), 'hex') "
            "AND expires_at BETWEEN now() + interval '50 seconds' AND now() + interval '61 seconds'",
            {reader_.id, ticket}),
        1);
    EXPECT_EQ(db().Count("SELECT count(*) FROM event_tickets WHERE ticket_hash = $1", {ticket}), 0);
    EXPECT_EQ(client().Post("/api/v1/events/ticket", json::object{}).status, 401);
}

// An outgoing letter's author hears of its approval and of its dispatch.
TEST_F(EventsTest, TheAuthorOfAnOutgoingLetterHearsOfItsApprovalAndDispatch) {
    // Approver and author are different users in the same department, so the test can tell whether
    // an event goes to the author, the actor or the department.
    const CreatedUser head =
        CreateUser(db(), {.name = "Head",
                          .departments = {"SEC"},
                          .roles = {{.code = "head", .permissions = {"letter.outgoing.approve"}}}});
    HttpClient head_http = ClientFor(head);
    auto draft = clerk().Post("/api/v1/letters/outgoing", json::object{{"subject", "Our answer"}});
    ASSERT_EQ(draft.status, 201) << draft.Describe();
    const std::string id = Str(Data(draft).at("id"));
    auto approved = head_http.Post("/api/v1/letters/outgoing/" + id + "/approve", json::object{});
    ASSERT_EQ(approved.status, 200) << approved.Describe();
    ASSERT_EQ(clerk().Post("/api/v1/letters/outgoing/" + id + "/send", json::object{{"sent_via", "post"}}).status, 200);

    auto list = clerk().Get("/api/v1/events");
    ASSERT_EQ(list.status, 200);
    const json::object listed = Data(list);
    const json::array& events = listed.at("events").as_array();
    // Creating the draft adds nothing to the author's list; only approval and dispatch do.
    ASSERT_EQ(events.size(), 2u);
    const auto& first = events.at(0).as_object();
    EXPECT_EQ(Str(first.at("type")), "outgoing.approved");
    EXPECT_EQ(Str(first.at("actor_user_id")), head.id);
    EXPECT_EQ(Str(first.at("letter_id")), id);
    EXPECT_EQ(first.at("data").as_object().at("letter_number"), Data(approved).at("letter_number"));
    const auto& second = events.at(1).as_object();
    EXPECT_EQ(Str(second.at("type")), "outgoing.sent");
    EXPECT_EQ(Str(second.at("data").as_object().at("sent_via")), "post");
    // The head approved the letter and shares the author's department, yet hears of neither event.
    EXPECT_TRUE(Data(head_http.Get("/api/v1/events")).at("events").as_array().empty());
}

}  // namespace
}  // namespace kelvora::itest
