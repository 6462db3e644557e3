// The outgoing register (drafts, approval with yearly numbering, dispatch, cancellation, replies, the
// activity log) and the case files that hold letters of both registers, over real HTTP.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Bases carry no trailing slash. Path and FilePath add the slash and the id, and list queries
// start directly with a question mark.
constexpr const char* kIncoming = "/api/v1/letters/incoming";
constexpr const char* kOutgoing = "/api/v1/letters/outgoing";
constexpr const char* kCaseFiles = "/api/v1/case-files";

// Unwraps the "data" member that successful answers carry. A body without it makes at() throw,
// which ends the test as a failure. The result is a copy, so it outlives the response.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

// Shared ground for both suites: three users with different rights, one authenticated client for
// each, and helpers that take a letter through its steps over HTTP. Helpers that go through the
// API check the status themselves and return the unwrapped answer, so a test can chain them, as in
// Approve(Str(Draft().at("id"))). Settings and log rows are reached by SQL instead, which lets a
// test prepare a state or look at what a request left behind.
class RegisterTest : public ServerTest {
protected:
    // Times in answers are in the process's zone; UTC makes them plain to compare.
    ServerOptions Options() override { return {.env = {{"TZ", "UTC"}}}; }

    // Users are created before their clients, since each client is built for an existing user.
    void SetUp() override {
        ServerTest::SetUp();
        // A skip raised in the base SetUp returns from that function alone, so without this check
        // the lines below would go on to use a database that may not be there.
        if (IsSkipped()) return;
        // The clerk has no role at all. That is enough to write, send and cancel letters, but not
        // to approve them or to keep case files.
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        // The other clerk sits in a different department. This gives the department filter
        // something to tell apart and supplies an author whose rights end at their own drafts.
        other_ = CreateUser(db(), {.name = "Other clerk", .departments = {"FIN"}});
        // The head holds the two permissions the guarded routes ask for: approval of outgoing
        // letters and management of case files.
        head_ = CreateUser(
            db(), {.name = "Head",
                   .departments = {"SEC"},
                   .roles = {{.code = "head", .permissions = {"letter.outgoing.approve", "case_file.manage"}}}});
        clerk_http_.emplace(ClientFor(clerk_));
        other_http_.emplace(ClientFor(other_));
        head_http_.emplace(ClientFor(head_));
    }

    // These dereference the optionals without a check, so they may be called only after SetUp has
    // run past its skip test.
    HttpClient& clerk() { return *clerk_http_; }
    HttpClient& other() { return *other_http_; }
    HttpClient& head() { return *head_http_; }

    // The current calendar year of the configured zone (the default, Asia/Jakarta).
    int Year() { return std::stoi(*db().Scalar("SELECT extract(year FROM now() AT TIME ZONE 'Asia/Jakarta')::int")); }

    // Inserts the setting or replaces it, past the API. The value must be JSON text, so a string
    // needs its own quotes, and the cast to jsonb rejects anything malformed.
    void SetSetting(std::string_view key, std::string_view value_json) {
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ($1, $2::jsonb) "
            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
            {key, value_json});
    }
    // Gives the stored value as PostgreSQL prints jsonb, which puts shorter keys first. A sequence
    // written as {"value": 6, "year": Y} therefore reads back with "year" before "value", and the
    // expected texts below follow that order. A missing row gives nullopt, which differs from a
    // stored JSON null.
    std::optional<std::string> Setting(std::string_view key) {
        auto rows = db().Exec("SELECT value::text FROM app_settings WHERE key = $1", {key});
        if (rows.empty()) return std::nullopt;
        return rows[0][0];
    }

    // Registers an incoming letter as the clerk and returns its id. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value; after a failure the caller gets an empty
    // id.
    std::string Incoming(std::string subject = "Request for data") {
        auto r = clerk().Post(kIncoming, json::object{{"subject", subject}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // Creates a draft as the clerk unless another client is passed. On failure it returns an empty
    // object, so a caller's at("id") throws instead of carrying on with a wrong id.
    json::object Draft(json::object body = {{"subject", "Our answer"}}, HttpClient* as = nullptr) {
        auto r = (as != nullptr ? *as : clerk()).Post(kOutgoing, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Data(r) : json::object{};
    }
    // Builds the route of one outgoing letter. The tail must bring its own leading slash, as in
    // Path(id, "/send").
    std::string Path(const std::string& id, std::string_view tail = "") {
        return std::string(kOutgoing) + "/" + id + std::string(tail);
    }
    // For requests that must answer 200. Creation answers 201 and therefore has helpers of its
    // own.
    json::object Ok(const HttpResponse& r) {
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.status == 200 ? Data(r) : json::object{};
    }
    // Goes through the head's client, because the clerk would be stopped by the permission guard
    // with a 403.
    json::object Approve(const std::string& id) { return Ok(head().Post(Path(id, "/approve"), json::object{})); }
    // Sends as the clerk. The default body leaves out sent_at; tests that compare or filter by the
    // date pass their own.
    json::object Send(const std::string& id, json::object body = {{"sent_via", "post"}}) {
        return Ok(clerk().Post(Path(id, "/send"), body));
    }
    // action_type and context of a letter's log rows, oldest first.
    std::vector<SqlRow> LogRows(std::string_view table, const std::string& letter_id) {
        // The table name is joined into the text because a query parameter cannot stand for an
        // identifier. Ordering by id as well settles rows that share the same time. The context
        // comes back as text and is compared literally, spacing and key order included.
        return db().Exec("SELECT action_type, context::text FROM " + std::string(table) +
                             " WHERE letter_id = $1 ORDER BY occurred_at, id",
                         {letter_id});
    }

    CreatedUser clerk_, other_, head_;
    // Optional because the clients cannot be built along with the fixture: they need users that
    // SetUp creates first.
    std::optional<HttpClient> clerk_http_, other_http_, head_http_;
};

// Adds nothing to the base. It gives the outgoing tests a suite name of their own, apart from the
// case file tests.
class OutgoingLetterTest : public RegisterTest {};

// Follows one letter from draft to sent and checks after each step both the answer and what the
// step left elsewhere: the sequence setting, the incoming letter's replies and the logs of both
// letters.
TEST_F(OutgoingLetterTest, DraftApprovalDispatchAndTheRepliesOfTheIncomingLetter) {
    // Priority and institution are inserted by SQL, since the test needs just their ids to refer
    // to and their names to find in the answer.
    const std::string priority = *db().Scalar("INSERT INTO priorities(name, level) VALUES ('Urgent', 3) RETURNING id");
    const std::string ministry = *db().Scalar(
        "INSERT INTO institutions(name, type, address) VALUES ('Ministry', 'gov', 'Main St 1') RETURNING id");
    const std::string incoming = Incoming("Request for data");

    // The incoming letter is named twice on purpose: the answer must hold it once. The angle
    // brackets in the subject must come back unchanged, which the comparison of the replies checks
    // further down.
    auto draft = Draft(
        {{"subject", "Our answer <2027>"},
         {"description", "The data asked for"},
         {"recipient_institution_id", ministry},
         {"recipient_name", "Ms Director"},
         {"recipient_address", "Main St 1"},
         {"priority_id", priority},
         {"in_reply_to", json::array{incoming, incoming}},
         {"attachments",
          json::array{{{"file_url", "http://s/a.pdf"}, {"file_name", "a.pdf"}, {"file_type", "application/pdf"}}}}});
    const std::string id = Str(draft.at("id"));
    // The full list of keys also proves what a draft lacks: approved_by, sent_via and the other
    // fields of later steps must not appear yet.
    EXPECT_EQ(Keys(draft),
              (std::vector<std::string>{"id", "letter_number", "subject", "description", "recipient_institution",
                                        "recipient_name", "recipient_address", "priority", "department_id", "status",
                                        "created_by", "created_at", "updated_at", "attachments", "in_reply_to"}));
    // The number is present as null, not left out, so a reader of the answer can rely on the key
    // before approval.
    EXPECT_TRUE(draft.at("letter_number").is_null());
    EXPECT_EQ(Str(draft.at("status")), "draft");
    // The request named no department, so the letter took the one its author belongs to.
    EXPECT_EQ(Str(draft.at("department_id")), clerk_.department_ids[0]);
    EXPECT_EQ(Str(draft.at("created_by")), clerk_.id);
    EXPECT_EQ(Str(draft.at("priority").at("name")), "Urgent");
    EXPECT_EQ(Str(draft.at("recipient_institution").at("name")), "Ministry");
    EXPECT_EQ(draft.at("attachments").as_array().size(), 1u);
    const auto& replied = draft.at("in_reply_to").as_array();
    // Stops here if the size is wrong, since the lines after it index the first element.
    ASSERT_EQ(replied.size(), 1u);
    EXPECT_EQ(Keys(replied[0]), (std::vector<std::string>{"id", "letter_number", "subject"}));
    EXPECT_EQ(Str(replied[0].at("id")), incoming);
    EXPECT_EQ(Str(replied[0].at("subject")), "Request for data");
    // Reading the draft must give exactly what creating it answered, field for field.
    EXPECT_EQ(Ok(clerk().Get(Path(id))), draft);

    // Approval numbers the letter in the current year of the configured zone.
    const int year = Year();
    auto approved = Approve(id);
    // With no settings stored, the number is the prefix OUT, the count padded to four digits, a
    // slash and the year.
    EXPECT_EQ(Str(approved.at("letter_number")), fmt::format("OUT0001/{}", year));
    EXPECT_EQ(Str(approved.at("status")), "approved");
    EXPECT_EQ(Str(approved.at("approved_by")), head_.id);
    // Only its presence is checked, because the time comes from the clock at approval and cannot
    // be known here.
    EXPECT_TRUE(approved.contains("approved_at"));
    // Approval created the setting row itself. The doubled braces are how fmt writes a literal
    // brace.
    EXPECT_EQ(Setting("OUTGOING_LETTER_SEQUENCE"), fmt::format(R"({{"year": {}, "value": 1}})", year));

    // An explicit dispatch time is kept as given, which makes the answer, the reply entry and the
    // log context comparable with a fixed text.
    auto sent = Send(id, {{"sent_via", "courier"}, {"sent_at", "2027-02-03T04:05:06Z"}});
    EXPECT_EQ(Str(sent.at("status")), "sent");
    EXPECT_EQ(Str(sent.at("sent_via")), "courier");
    EXPECT_EQ(Str(sent.at("sent_at")), "2027-02-03T04:05:06Z");
    EXPECT_EQ(Ok(clerk().Get(Path(id))), sent);

    // The incoming letter's replies, and the row its log gained.
    EXPECT_EQ(Ok(clerk().Get(std::string(kIncoming) + "/" + incoming + "/replies")),
              (json::object{{"replies", json::array{{{"id", id},
                                                     {"letter_number", fmt::format("OUT0001/{}", year)},
                                                     {"subject", "Our answer <2027>"},
                                                     {"status", "sent"},
                                                     {"sent_at", "2027-02-03T04:05:06Z"}}}}}));
    // Sending wrote to the log of the letter being answered too, with the number and id of the
    // reply. The last row is compared because the incoming letter has earlier rows of its own.
    EXPECT_EQ(LogRows("letter_incoming_activity_logs", incoming).back(),
              (SqlRow{"reply.sent",
                      fmt::format(R"({{"letter_number": "OUT0001/{}", "outgoing_letter_id": "{}"}})", year, id)}));

    // The outgoing letter's log, oldest first, as the activity route shows it.
    EXPECT_EQ(LogRows("letter_outgoing_activity_logs", id),
              (std::vector<SqlRow>{{"letter.created", "{}"},
                                   {"attachment.uploaded", R"({"file_name": "a.pdf", "file_type": "application/pdf"})"},
                                   {"letter.approved", fmt::format(R"({{"letter_number": "OUT0001/{}"}})", year)},
                                   {"letter.sent", R"({"sent_at": "2027-02-03T04:05:06Z", "sent_via": "courier"})"}}));
    auto activity = Ok(clerk().Get(Path(id, "/activity"))).at("activity").as_array();
    // The size must hold before the entries are indexed: created, uploaded, approved and sent make
    // four, so index 2 is the approval.
    ASSERT_EQ(activity.size(), 4u);
    EXPECT_EQ(Keys(activity[2]),
              (std::vector<std::string>{"id", "action_type", "actor_user_id", "actor_department_id", "target_type",
                                        "target_id", "from_status", "to_status", "context", "occurred_at"}));
    EXPECT_EQ(Str(activity[2].at("action_type")), "letter.approved");
    // The actor is whoever made the request: the head for the approval, the clerk for the
    // dispatch.
    EXPECT_EQ(Str(activity[2].at("actor_user_id")), head_.id);
    EXPECT_EQ(Str(activity[2].at("from_status")), "draft");
    EXPECT_EQ(Str(activity[2].at("to_status")), "approved");
    EXPECT_EQ(Str(activity[3].at("actor_user_id")), clerk_.id);
    // The route gives the context as a JSON object, not as a string holding JSON, and an empty one
    // stays an empty object.
    EXPECT_EQ(activity[0].at("context"), json::object{});
}

// Runs one approval per stored state of the two settings, then checks the number given and the
// sequence written back.
TEST_F(OutgoingLetterTest, NumbersFromTheSettingsRestartWithEachYear) {
    const int y = Year();
    struct Case {
        const char* name;
        // Nullopt means that no row exists, which is a different case from a row holding an empty
        // prefix.
        std::optional<std::string> prefix;    // OUTGOING_LETTER_PREFIX
        // JSON text put in place before the approval, or nullopt to start with no row at all.
        std::optional<std::string> sequence;  // OUTGOING_LETTER_SEQUENCE before
        std::string number;
        // Written with the year first, as jsonb prints it, even where the sequence before was
        // written the other way round.
        std::string stored;  // the sequence afterwards
    };
    // The stored year decides. An earlier one restarts the count, so 41 from last year gives 1;
    // the current one or none goes on, so 12 gives 13; a later one is kept along with its count,
    // so 3 gives 4 in next year. An empty prefix falls back to OUT, and a count stored as the
    // string "5" is treated as no count, giving 1. Four digits are a minimum width: 9999 is
    // followed by 10000.
    const std::vector<Case> cases = {
        {"no settings", std::nullopt, std::nullopt, fmt::format("OUT0001/{}", y),
         fmt::format(R"({{"year": {}, "value": 1}})", y)},
        {"own prefix, same year", R"({"value": "DIN/"})", fmt::format(R"({{"value": 6, "year": {}}})", y),
         fmt::format("DIN/0007/{}", y), fmt::format(R"({{"year": {}, "value": 7}})", y)},
        {"empty prefix", R"({"value": ""})", std::nullopt, fmt::format("OUT0001/{}", y),
         fmt::format(R"({{"year": {}, "value": 1}})", y)},
        {"last year's count restarts", std::nullopt, fmt::format(R"({{"value": 41, "year": {}}})", y - 1),
         fmt::format("OUT0001/{}", y), fmt::format(R"({{"year": {}, "value": 1}})", y)},
        {"a count without a year goes on", std::nullopt, R"({"value": 12})", fmt::format("OUT0013/{}", y),
         fmt::format(R"({{"year": {}, "value": 13}})", y)},
        {"a row ahead of this clock keeps its year", std::nullopt, fmt::format(R"({{"value": 3, "year": {}}})", y + 1),
         fmt::format("OUT0004/{}", y + 1), fmt::format(R"({{"year": {}, "value": 4}})", y + 1)},
        {"widens past four digits", std::nullopt, fmt::format(R"({{"value": 9999, "year": {}}})", y),
         fmt::format("OUT10000/{}", y), fmt::format(R"({{"year": {}, "value": 10000}})", y)},
        {"a count that is no number", std::nullopt, fmt::format(R"({{"value": "5", "year": {}}})", y),
         fmt::format("OUT0001/{}", y), fmt::format(R"({{"year": {}, "value": 1}})", y)},
    };
    for (const auto& tc : cases) {
        // Names the case in a failure message, since all cases share the same assertions.
        SCOPED_TRACE(tc.name);
        // The letters must go along with the settings: several cases give OUT0001 of this year,
        // and letter numbers are unique, so a letter left from an earlier case would make the
        // approval fail.
        db().Exec("DELETE FROM letters_outgoing; DELETE FROM app_settings WHERE key LIKE 'OUTGOING_%'");
        if (tc.prefix) SetSetting("OUTGOING_LETTER_PREFIX", *tc.prefix);
        if (tc.sequence) SetSetting("OUTGOING_LETTER_SEQUENCE", *tc.sequence);
        auto letter = Approve(Str(Draft().at("id")));
        EXPECT_EQ(Str(letter.at("letter_number")), tc.number);
        EXPECT_EQ(Setting("OUTGOING_LETTER_SEQUENCE"), tc.stored);
    }

    // Both sides of a year boundary: the last numbers of the old year, then the new year from 1.
    db().Exec("DELETE FROM letters_outgoing; DELETE FROM app_settings WHERE key LIKE 'OUTGOING_%'");
    // The old year's count stands at 40. The first approval restarts at 1 and stores the current
    // year, so the second and third simply count on to 2 and 3 instead of restarting again.
    SetSetting("OUTGOING_LETTER_SEQUENCE", fmt::format(R"({{"value": 40, "year": {}}})", y - 1));
    std::vector<std::string> numbers;
    // One after the other, so the order of the vector is the order in which the numbers were
    // given.
    for (int i = 0; i < 3; ++i) numbers.push_back(Str(Approve(Str(Draft().at("id"))).at("letter_number")));
    EXPECT_EQ(numbers, (std::vector<std::string>{fmt::format("OUT0001/{}", y), fmt::format("OUT0002/{}", y),
                                                 fmt::format("OUT0003/{}", y)}));
}

// Provokes a clash on the unique letter number and checks that neither the count, the draft nor
// its log keeps a trace of the attempt.
TEST_F(OutgoingLetterTest, AFailedApprovalLeavesTheSequenceAndTheDraft) {
    const int y = Year();
    // This letter takes OUT0001, the number that the second approval will run into.
    const std::string first = Str(Draft().at("id"));
    Approve(first);
    // A sequence set back below a number given: the clash fails the approval and undoes it whole.
    SetSetting("OUTGOING_LETTER_SEQUENCE", fmt::format(R"({{"value": 0, "year": {}}})", y));
    // With the count back at 0, its approval works out 0 + 1 and so arrives at OUT0001 again.
    const std::string second = Str(Draft().at("id"));
    auto r = head().Post(Path(second, "/approve"), json::object{});
    ASSERT_EQ(r.status, 500) << r.Describe();
    // The database's own message and SQLSTATE reach the client; 23505 is PostgreSQL's code for a
    // unique violation.
    EXPECT_EQ(Str(r.Json().at("error")),
              "ERROR: duplicate key value violates unique constraint \"letters_outgoing_letter_number_key\" "
              "(SQLSTATE 23505)");
    // Still 0, not 1: the step of the sequence was undone with the rest. Had it been kept, the
    // failed attempt would have used up a number.
    EXPECT_EQ(Setting("OUTGOING_LETTER_SEQUENCE"), fmt::format(R"({{"year": {}, "value": 0}})", y));
    // The letter is still a draft and its number is a database null, so it can be approved once
    // the sequence is put right.
    EXPECT_EQ(db().Exec("SELECT status, letter_number FROM letters_outgoing WHERE id = $1", {second}),
              (SqlRows{{"draft", std::nullopt}}));
    // The single row is the one from its creation; no approval was logged.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_outgoing_activity_logs WHERE letter_id = $1", {second}), 1);
}

TEST_F(OutgoingLetterTest, AnUnknownTimeZoneFailsTheApprovalAndNumbersNothing) {
    // A second server on the same database with a zone that does not exist. It starts all the
    // same, as the name is first looked up by the database during an approval. TZ sets the
    // process's own zone and is independent of this setting.
    ServerProcess misconfigured(db(),
                                {.config = {{"letters.time-zone", YamlQuote("Nowhere/Land")}}, .env = {{"TZ", "UTC"}}});
    HttpClient c(misconfigured.port());
    // The token is signed with this process's own secret. The fixture's clients talk to the other
    // server, so they cannot be used for this call.
    c.SetBearer(MintToken(misconfigured.jwt_secret(), head_));
    // The draft is made through the fixture's server, which works because both processes share one
    // database.
    const std::string id = Str(Draft().at("id"));
    auto r = c.Post(Path(id, "/approve"), json::object{});
    ASSERT_EQ(r.status, 500) << r.Describe();
    EXPECT_EQ(Str(r.Json().at("error")), "ERROR: time zone \"Nowhere/Land\" not recognized (SQLSTATE 22023)");
    // There is still no row at all, so the failure left not even an initial count behind.
    EXPECT_EQ(Setting("OUTGOING_LETTER_SEQUENCE"), std::nullopt);
    EXPECT_EQ(*db().Scalar("SELECT status FROM letters_outgoing WHERE id = $1", {id}), "draft");
}

// Approves fifty drafts at once through two processes. A lock held inside one process could not
// keep the numbers apart here, so the result depends on what both share, the database.
TEST_F(OutgoingLetterTest, FiftyConcurrentApprovalsOverTwoInstancesGiveFiftyGaplessNumbers) {
    // Started with the fixture's own options and on the same database, so the two instances differ
    // in nothing these approvals use.
    ServerProcess second(db(), Options());
    constexpr int kThreads = 10;
    constexpr int kPerThread = 5;
    std::vector<std::string> drafts;
    // All drafts exist before the threads start, so what runs side by side is approvals alone.
    for (int i = 0; i < kThreads * kPerThread; ++i) drafts.push_back(Str(Draft().at("id")));

    // One list per thread: each thread appends to its own and the lists are read after the join,
    // so they need no lock.
    std::vector<std::string> numbers[kThreads];
    // Shared by all threads, hence atomic.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread index is captured by value, because the loop goes on changing the variable
        // while the thread runs.
        threads.emplace_back([&, t] {
            // Even threads use the fixture's server and odd ones the second, five threads each.
            const ServerProcess& target = t % 2 == 0 ? server() : second;
            // Each thread has a client of its own, with a token made from the secret of the server
            // it calls.
            HttpClient c(target.port());
            c.SetBearer(MintToken(target.jwt_secret(), head_));
            for (int i = 0; i < kPerThread; ++i) {
                // The index gives each thread its own block of five: thread 3 takes drafts 15 to
                // 19. No draft is approved twice, so a 409 cannot arise from the test itself.
                auto r = c.Post(Path(drafts[static_cast<std::size_t>(t * kPerThread + i)], "/approve"), json::object{});
                if (r.status != 200) {
                    ++failures;
                    // Records the failure and goes on with the next draft, so one bad answer does
                    // not hide the others.
                    ADD_FAILURE() << r.Describe();
                    continue;
                }
                numbers[t].push_back(Str(Data(r).at("letter_number")));
            }
        });
    }
    // Must come before anything reads the lists, and before the vector of threads is destroyed,
    // which would end the program if a thread were still joinable.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    const int y = Year();
    // A set shows both faults at once: a number given twice leaves fewer than fifty entries, and a
    // skipped one leaves a number above 50 in its place. Either way it differs from 1 to 50.
    std::set<std::string> got;
    for (const auto& list : numbers) got.insert(list.begin(), list.end());
    std::set<std::string> want;
    for (int n = 1; n <= kThreads * kPerThread; ++n) want.insert(fmt::format("OUT{:04d}/{}", n, y));
    EXPECT_EQ(got, want);
    // The count ends at exactly the number of approvals, so no increment was lost or made in vain.
    EXPECT_EQ(Setting("OUTGOING_LETTER_SEQUENCE"), fmt::format(R"({{"year": {}, "value": 50}})", y));
}

// Two drafts answer the same incoming letter and one is removed; the other must stay untouched in
// the replies and in the list.
TEST_F(OutgoingLetterTest, ARemovedDraftsRepliesVanishFromTheIncomingLetter) {
    const std::string incoming = Incoming();
    const std::string kept = Str(Draft({{"subject", "Kept"}, {"in_reply_to", json::array{incoming}}}).at("id"));
    const std::string removed = Str(Draft({{"subject", "Removed"}, {"in_reply_to", json::array{incoming}}}).at("id"));
    const std::string replies = std::string(kIncoming) + "/" + incoming + "/replies";
    // Drafts count as replies from the moment they are written, not just once they are sent.
    EXPECT_EQ(Ok(clerk().Get(replies)).at("replies").as_array().size(), 2u);

    auto r = clerk().Delete(Path(removed));
    ASSERT_EQ(r.status, 200) << r.Describe();
    // This answer has a message and no "data", so the whole body is compared instead of going
    // through Ok.
    EXPECT_EQ(r.Json(), (json::object{{"message", "deleted"}}));
    const auto left = Ok(clerk().Get(replies)).at("replies").as_array();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(Str(left[0].at("id")), kept);
    // For a reply that is still a draft, number and dispatch time are present as null.
    EXPECT_TRUE(left[0].at("letter_number").is_null());
    EXPECT_TRUE(left[0].at("sent_at").is_null());

    // The removed draft is gone from reads and the list, and its removal is logged.
    EXPECT_EQ(clerk().Get(Path(removed)).status, 404);
    const auto listed = Ok(clerk().Get(kOutgoing)).at("letters").as_array();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(Str(listed[0].at("id")), kept);
    // The log can still be read by the letter's id after the letter itself answers 404.
    EXPECT_EQ(LogRows("letter_outgoing_activity_logs", removed).back(), (SqlRow{"letter.deleted", "{}"}));
}

// Cancels one approved and one sent letter, the two states from which it is possible, and checks
// that their numbers are not given again.
TEST_F(OutgoingLetterTest, ACancelledLetterKeepsItsNumberAndStaysInTheList) {
    const int y = Year();
    const std::string approved = Str(Draft({{"subject", "Withdrawn"}}).at("id"));
    Approve(approved);
    const std::string sent = Str(Draft({{"subject", "Recalled"}}).at("id"));
    Approve(sent);
    Send(sent);

    // The second part of each pair is the status before cancelling, used for the trace and for the
    // from_status expected in the log.
    for (const auto& [id, before] : {std::pair{approved, "approved"}, std::pair{sent, "sent"}}) {
        SCOPED_TRACE(before);
        // The clerk does this without the approval permission.
        auto cancelled = Ok(clerk().Post(Path(id, "/cancel"), json::object{{"reason", "sent in error"}}));
        EXPECT_EQ(Str(cancelled.at("status")), "cancelled");
        EXPECT_EQ(Str(cancelled.at("cancel_reason")), "sent in error");
        // Joins both statuses into one text, so a single value shows the transition, such as
        // "sent>cancelled".
        EXPECT_EQ(*db().Scalar("SELECT from_status || '>' || to_status FROM letter_outgoing_activity_logs "
                               "WHERE letter_id = $1 AND action_type = 'letter.cancelled'",
                               {id}),
                  std::string(before) + ">cancelled");
    }
    auto list = Ok(clerk().Get(std::string(kOutgoing) + "?status=cancelled")).at("letters").as_array();
    ASSERT_EQ(list.size(), 2u);
    // The list runs from newest to oldest, so the letter with number 2 comes first.
    EXPECT_EQ(Str(list[0].at("letter_number")), fmt::format("OUT0002/{}", y));
    EXPECT_EQ(Str(list[1].at("letter_number")), fmt::format("OUT0001/{}", y));
    EXPECT_EQ(Str(list[1].at("status")), "cancelled");
    // The cancelled numbers stay given: the next approval takes the one after.
    EXPECT_EQ(Str(Approve(Str(Draft().at("id"))).at("letter_number")), fmt::format("OUT0003/{}", y));
}

TEST_F(OutgoingLetterTest, DraftChangesByTheAuthorOrAnApprover) {
    const std::string a = Incoming("First");
    const std::string b = Incoming("Second");
    auto draft = Draft({{"subject", "Draft"}, {"recipient_name", "Mr X"}, {"in_reply_to", json::array{a}}});
    const std::string id = Str(draft.at("id"));

    // A change touches just the fields the body names, so subject and recipient stay. The list of
    // replies is replaced as a whole: the first letter is gone, not joined by the second.
    auto changed = Ok(clerk().Put(Path(id), json::object{{"description", "More"}, {"in_reply_to", json::array{b}}}));
    EXPECT_EQ(Str(changed.at("description")), "More");
    EXPECT_EQ(Str(changed.at("subject")), "Draft");
    EXPECT_EQ(Str(changed.at("recipient_name")), "Mr X");
    ASSERT_EQ(changed.at("in_reply_to").as_array().size(), 1u);
    EXPECT_EQ(Str(changed.at("in_reply_to").at(0).at("id")), b);
    // The draft was answered before the change, so a differing time shows that the update stamped
    // the letter.
    EXPECT_NE(changed.at("updated_at"), draft.at("updated_at"));
    // Without in_reply_to the replies stay; an approver may change a draft of someone else.
    auto by_head = Ok(head().Put(Path(id), json::object{{"subject", "Final"}}));
    EXPECT_EQ(Str(by_head.at("subject")), "Final");
    EXPECT_EQ(Str(by_head.at("in_reply_to").at(0).at("id")), b);
    EXPECT_EQ(Ok(clerk().Get(Path(id))), by_head);
    // One log row per request, naming the fields the body carried. The order by time keeps the
    // clerk's change ahead of the head's.
    EXPECT_EQ(db().Exec("SELECT context::text FROM letter_outgoing_activity_logs WHERE letter_id = $1 "
                        "AND action_type = 'letter.updated' ORDER BY occurred_at",
                        {id}),
              (SqlRows{{R"({"fields": ["description", "in_reply_to"]})"}, {R"({"fields": ["subject"]})"}}));
    // An empty list of replies removes them.
    EXPECT_EQ(Ok(clerk().Put(Path(id), json::object{{"in_reply_to", json::array{}}})).at("in_reply_to"), json::array{});
}

TEST_F(OutgoingLetterTest, ListFiltersPagesAndEachEntryAsReadAlone) {
    const std::string fin = other_.department_ids[0];
    // Lists are answered newest first, so the expected ids below run against the order of this
    // vector.
    std::vector<std::string> ids;  // oldest first
    for (int i = 0; i < 12; ++i) ids.push_back(Str(Draft({{"subject", "Letter " + std::to_string(i)}}).at("id")));
    // Written by the other clerk, so it belongs to the finance department. It is the one letter
    // the department filter must find.
    const std::string lab = Str(Draft({{"subject", "Lab results"}, {"recipient_name", "Dr Who"}}, &other()).at("id"));
    // Holds the search text in the recipient's name, in capitals and inside a longer word, while
    // the subject does not match.
    const std::string who = Str(Draft({{"subject", "Other"}, {"recipient_name", "Hospital LABS"}}).at("id"));
    Approve(ids[0]);
    // Fixed dispatch dates in January and March, on either side of the February bound that the
    // filters use.
    Send(ids[0], {{"sent_via", "email"}, {"sent_at", "2027-01-10T00:00:00Z"}});
    Approve(ids[1]);
    Send(ids[1], {{"sent_via", "hand"}, {"sent_at", "2027-03-10T00:00:00Z"}});

    auto page = [&](std::string_view query) { return Ok(clerk().Get(std::string(kOutgoing) + std::string(query))); };
    auto ids_of = [&](std::string_view query) {
        std::vector<std::string> out;
        // The answer is kept in a named object because the loop below refers into it. Looping over
        // a member of the temporary directly could leave the loop with a destroyed object.
        const json::object data = page(query);
        for (const auto& l : data.at("letters").as_array()) out.push_back(Str(l.at("id")));
        return out;
    };
    auto first = page("?limit=5");
    // Twelve letters and two more make 14, and 14 in pages of 5 round up to 3 pages.
    EXPECT_EQ(first.at("pagination"),
              (json::object{{"total_count", 14}, {"page", 1}, {"limit", 5}, {"total_pages", 3}}));
    // Newest first, the two later letters and numbers 11 to 4 fill the first ten places, so the
    // last page holds the four oldest.
    EXPECT_EQ(ids_of("?limit=5&page=3"), (std::vector<std::string>{ids[3], ids[2], ids[1], ids[0]}));
    // A limit above the maximum is lowered to 1000, not refused.
    EXPECT_EQ(page("?limit=5000").at("pagination").at("limit"), 1000);
    // Each entry is what reading the letter alone answers.
    EXPECT_EQ(first.at("letters").at(0).as_object(), Ok(clerk().Get(Path(who))));

    EXPECT_EQ(ids_of("?q=lab"), (std::vector<std::string>{who, lab}));  // subject or recipient name
    // The search also covers the letter number; the second letter approved in this test has number
    // 2.
    EXPECT_EQ(ids_of("?q=" + fmt::format("OUT0002/{}", Year())), (std::vector<std::string>{ids[1]}));
    EXPECT_EQ(ids_of("?q=LE"), ids_of("?q=le"));  // too short for the indexes, the same matching
    EXPECT_EQ(ids_of("?status=sent"), (std::vector<std::string>{ids[1], ids[0]}));
    EXPECT_EQ(ids_of("?department_id=" + fin), (std::vector<std::string>{lab}));
    // Letters that were never sent have no dispatch time and do not match, so just the one from
    // March remains.
    EXPECT_EQ(ids_of("?sent_after=2027-02-01T00:00:00Z"), (std::vector<std::string>{ids[1]}));
    EXPECT_EQ(ids_of("?sent_before=2027-02-01T00:00:00Z&status=sent"), (std::vector<std::string>{ids[0]}));
    // An empty status means no filter, unlike an unknown one, which is refused.
    EXPECT_EQ(page("?status=").at("pagination").at("total_count"), 14);
}

// Prepares one letter in each state the refusals need, then checks status and text together, as
// clients see both.
TEST_F(OutgoingLetterTest, RefusalsWithTheirTexts) {
    // Well formed but belonging to no row, so it passes the id check and leads to 404, where
    // "nope" gives 400.
    const std::string unknown = NewId();
    const std::string incoming = Incoming();
    // A removed letter must be treated like one that never existed, both as the target of a reply
    // and when its replies are read.
    const std::string removed_incoming = Incoming("gone");
    ASSERT_EQ(clerk().Delete(std::string(kIncoming) + "/" + removed_incoming).status, 200);
    const std::string draft = Str(Draft().at("id"));
    const std::string approved = Str(Draft().at("id"));
    Approve(approved);
    // Approved first, because a draft cannot be cancelled.
    const std::string cancelled = Str(Draft().at("id"));
    Approve(cancelled);
    ASSERT_EQ(clerk().Post(Path(cancelled, "/cancel"), json::object{{"reason", "x"}}).status, 200);

    // The rows share the three letters above, and a refusal must change nothing, so later rows
    // still find the states they expect. A wrong type for subject is an invalid body, while for
    // in_reply_to it gets that field's own text. Sending the approved letter with a bad sent_via
    // gives 400, and sending the draft with a good one gives 409.
    const std::vector<RefusalCase> cases = {
        {"POST", kOutgoing, "{", 400, "invalid body"},
        {"POST", kOutgoing, R"({"subject": 5})", 400, "invalid body"},
        {"POST", kOutgoing, R"({"description": "no subject"})", 400, "subject is required"},
        {"POST", kOutgoing, R"({"subject": "s", "in_reply_to": ["nope"]})", 400, "invalid in_reply_to"},
        {"POST", kOutgoing, R"({"subject": "s", "in_reply_to": "x"})", 400, "invalid in_reply_to"},
        {"POST", kOutgoing, R"({"subject": "s", "in_reply_to": [")" + unknown + R"("]})", 400, "invalid in_reply_to"},
        {"POST", kOutgoing, R"({"subject": "s", "in_reply_to": [")" + removed_incoming + R"("]})", 400,
         "invalid in_reply_to"},
        {"GET", std::string(kOutgoing) + "?status=lost", "", 400, "invalid status"},
        {"GET", std::string(kOutgoing) + "?sent_after=today", "", 400, "invalid sent_after"},
        {"GET", std::string(kOutgoing) + "?sent_before=2027-13-01", "", 400, "invalid sent_before"},
        {"GET", std::string(kOutgoing) + "?department_id=x", "", 400, "invalid department_id"},
        {"GET", Path("nope"), "", 400, "invalid id"},
        {"GET", Path(unknown), "", 404, "letter not found"},
        {"GET", Path(unknown, "/activity"), "", 404, "letter not found"},
        {"GET", std::string(kIncoming) + "/" + unknown + "/replies", "", 404, "letter not found"},
        {"GET", std::string(kIncoming) + "/" + removed_incoming + "/replies", "", 404, "letter not found"},
        {"PUT", Path(unknown), "{}", 404, "letter not found"},
        {"PUT", Path(draft), R"({"subject": ""})", 400, "subject is required"},
        {"PUT", Path(draft), R"({"in_reply_to": [")" + unknown + R"("]})", 400, "invalid in_reply_to"},
        {"PUT", Path(approved), R"({"subject": "late"})", 409, "letter is not a draft"},
        {"DELETE", Path(unknown), "", 404, "letter not found"},
        {"DELETE", Path(approved), "", 409, "only drafts can be removed"},
        {"POST", Path(draft, "/send"), R"({"sent_via": "post"})", 409, "letter is not approved"},
        {"POST", Path(approved, "/send"), R"({"sent_via": "pigeon"})", 400, "invalid sent_via"},
        {"POST", Path(approved, "/send"), "{}", 400, "invalid sent_via"},
        {"POST", Path(unknown, "/send"), R"({"sent_via": "post"})", 404, "letter not found"},
        {"POST", Path(approved, "/cancel"), "{}", 400, "reason is required"},
        {"POST", Path(draft, "/cancel"), R"({"reason": "r"})", 409, "letter cannot be cancelled"},
        {"POST", Path(cancelled, "/cancel"), R"({"reason": "r"})", 409, "letter cannot be cancelled"},
        {"POST", Path(unknown, "/cancel"), R"({"reason": "r"})", 404, "letter not found"},
    };
    ExpectRefusals(clerk(), cases);
    // These need the head: for the clerk the guard would answer 403 before the letter's state was
    // looked at.
    ExpectRefusals(head(), {{"POST", Path(approved, "/approve"), "", 409, "letter is not a draft"},
                            {"POST", Path(unknown, "/approve"), "", 404, "letter not found"}});
    // Someone else's draft is neither changed nor removed.
    ExpectRefusals(other(), {{"PUT", Path(draft), R"({"subject": "mine"})", 403, "not the author of this letter"},
                             {"DELETE", Path(draft), "", 403, "not the author of this letter"}});
    // Approval needs the permission; the guard answers.
    auto r = clerk().Post(Path(draft, "/approve"), json::object{});
    EXPECT_EQ(r.status, 403);
    // The body is compared whole, because the guard gives its refusals in a form of its own.
    EXPECT_EQ(r.body, GuardError("Insufficient permissions", 403));
    // This client carries no token, so it fails as unauthenticated, even for a plain read.
    EXPECT_EQ(client().Get(kOutgoing).status, 401);
    // Nothing of it changed the draft.
    EXPECT_EQ(db().Exec("SELECT status, subject FROM letters_outgoing WHERE id = $1", {draft}),
              (SqlRows{{"draft", "Our answer"}}));
}

// ---- Case files ----

class CaseFileTest : public RegisterTest {
protected:
    // Opens a case file as the head, who may manage them. Codes are unique, so a test that needs
    // several must pass its own.
    std::string File(std::string code = "CF-1", std::string title = "Budget 2027") {
        auto r = head().Post(kCaseFiles, json::object{{"code", code}, {"title", title}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // Counterpart of Path for case files; the tail again starts with its slash.
    std::string FilePath(const std::string& id, std::string_view tail = "") {
        return std::string(kCaseFiles) + "/" + id + std::string(tail);
    }
};

// Puts a letter and its reply, from the two registers, into one case file and looks at the link
// from both sides: the file's letters and each letter's files.
TEST_F(CaseFileTest, AReplyAndItsLetterInOneCaseFile) {
    auto created = head().Post(kCaseFiles, json::object{{"code", "CF-7"},
                                                        {"title", "Data request"},
                                                        {"description", "Everything about it"},
                                                        {"department_id", head_.department_ids[0]}});
    ASSERT_EQ(created.status, 201) << created.Describe();
    auto file = Data(created);
    // There is no closed_at among the keys; that field appears when a file is closed.
    EXPECT_EQ(Keys(file), (std::vector<std::string>{"id", "code", "title", "description", "department_id", "status",
                                                    "created_by", "created_at", "updated_at", "letter_count"}));
    EXPECT_EQ(Str(file.at("status")), "open");
    EXPECT_EQ(file.at("letter_count"), 0);
    const std::string id = Str(file.at("id"));

    const std::string incoming = Incoming("Request for data");
    // Sets the date by SQL, so that it is fixed and lies before the reply's dispatch on 9 January.
    // The order of the list depends on it.
    db().Exec("UPDATE letters_incoming SET received_date = '2027-01-05T00:00:00Z' WHERE id = $1", {incoming});
    const std::string reply = Str(Draft({{"subject", "Our answer"}, {"in_reply_to", json::array{incoming}}}).at("id"));
    Approve(reply);
    Send(reply, {{"sent_via", "post"}, {"sent_at", "2027-01-09T00:00:00Z"}});

    // Added in the other order; listed by the letters' dates.
    auto added = head().Post(FilePath(id, "/letters"), json::object{{"kind", "outgoing"}, {"letter_id", reply}});
    ASSERT_EQ(added.status, 201) << added.Describe();
    EXPECT_EQ(Keys(Data(added)), (std::vector<std::string>{"kind", "letter"}));
    ASSERT_EQ(head().Post(FilePath(id, "/letters"), json::object{{"kind", "incoming"}, {"letter_id", incoming}}).status,
              201);
    auto letters = Ok(clerk().Get(FilePath(id, "/letters"))).at("letters").as_array();
    ASSERT_EQ(letters.size(), 2u);
    // The incoming letter comes first although it was added last. It has a number without any
    // approval, and its "date" is the day it was received.
    EXPECT_EQ(letters[0], (json::object{{"kind", "incoming"},
                                        {"letter",
                                         {{"id", incoming},
                                          {"letter_number", "KVRI0001"},
                                          {"subject", "Request for data"},
                                          {"status", "new"},
                                          {"date", "2027-01-05T00:00:00Z"}}}}));
    EXPECT_EQ(Str(letters[1].at("kind")), "outgoing");
    // For an outgoing letter the same field holds the dispatch time.
    EXPECT_EQ(Str(letters[1].at("letter").at("date")), "2027-01-09T00:00:00Z");
    // Adding a letter answers with the same entry that the list later shows.
    EXPECT_EQ(letters[1], Data(added));
    EXPECT_EQ(Ok(clerk().Get(FilePath(id))).at("letter_count"), 2);

    // Each letter knows its case files, and its log has the addition.
    for (const auto& path : {std::string(kIncoming) + "/" + incoming, Path(reply)}) {
        auto held = Ok(clerk().Get(path + "/case-files")).at("case_files").as_array();
        ASSERT_EQ(held.size(), 1u) << path;
        EXPECT_EQ(Str(held[0].at("code")), "CF-7");
        // The count covers both kinds of letter, whichever letter the file is reached through.
        EXPECT_EQ(held[0].at("letter_count"), 2);
    }
    EXPECT_EQ(LogRows("letter_incoming_activity_logs", incoming).back(),
              (SqlRow{"case_file.added", fmt::format(R"({{"code": "CF-7", "case_file_id": "{}"}})", id)}));

    // Removing a letter: logged on the letter, gone from the file.
    auto removed = head().Delete(FilePath(id, "/letters/incoming/" + incoming));
    ASSERT_EQ(removed.status, 200) << removed.Describe();
    // The first column of the row is the action type.
    EXPECT_EQ(LogRows("letter_incoming_activity_logs", incoming).back().at(0), "case_file.removed");
    EXPECT_EQ(Ok(clerk().Get(FilePath(id, "/letters"))).at("letters").as_array().size(), 1u);
    EXPECT_EQ(Ok(clerk().Get(std::string(kIncoming) + "/" + incoming + "/case-files")).at("case_files"), json::array{});

    // Only the title is sent; the description must survive.
    auto updated = Ok(head().Put(FilePath(id), json::object{{"title", "Data request 2027"}}));
    EXPECT_EQ(Str(updated.at("title")), "Data request 2027");
    EXPECT_EQ(Str(updated.at("description")), "Everything about it");
}

// The same addition and removal are tried while the file is closed and again after it is reopened,
// so the refusals can be put down to its state.
TEST_F(CaseFileTest, AClosedCaseFileRefusesAdditionsAndRemovals) {
    const std::string id = File();
    // One letter goes in before closing, for the removal; the other stays outside, for the
    // addition.
    const std::string held = Incoming("held");
    const std::string other = Incoming("other");
    ASSERT_EQ(head().Post(FilePath(id, "/letters"), json::object{{"kind", "incoming"}, {"letter_id", held}}).status,
              201);
    auto closed = Ok(head().Post(FilePath(id, "/close"), json::object{}));
    EXPECT_EQ(Str(closed.at("status")), "closed");
    EXPECT_TRUE(closed.contains("closed_at"));

    ExpectRefusals(head(), {
                               {"POST", FilePath(id, "/letters"),
                                R"({"kind": "incoming", "letter_id": ")" + other + R"("})", 409, "case file is closed"},
                               {"DELETE", FilePath(id, "/letters/incoming/" + held), "", 409, "case file is closed"},
                           });
    // The refused requests changed nothing: the one letter is still there.
    EXPECT_EQ(Ok(clerk().Get(FilePath(id, "/letters"))).at("letters").as_array().size(), 1u);
    // Closed files are listed only when asked for.
    EXPECT_EQ(Ok(clerk().Get(kCaseFiles)).at("case_files"), json::array{});
    EXPECT_EQ(Ok(clerk().Get(std::string(kCaseFiles) + "?status=closed")).at("case_files").as_array().size(), 1u);

    auto reopened = Ok(head().Post(FilePath(id, "/reopen"), json::object{}));
    EXPECT_EQ(Str(reopened.at("status")), "open");
    // Reopening takes the closing time out of the answer altogether instead of leaving it as null.
    EXPECT_FALSE(reopened.contains("closed_at"));
    EXPECT_EQ(head().Post(FilePath(id, "/letters"), json::object{{"kind", "incoming"}, {"letter_id", other}}).status,
              201);
    EXPECT_EQ(head().Delete(FilePath(id, "/letters/incoming/" + held)).status, 200);
}

// Three files with the newest one closed, so that its absence from the default list is easy to
// see.
TEST_F(CaseFileTest, ListFiltersAndPages) {
    const std::string a = File("HR-001", "Hiring");
    const std::string b = File("FIN-002", "Budget review");
    const std::string c = File("FIN-003", "Audit");
    ASSERT_EQ(head().Post(FilePath(c, "/close"), json::object{}).status, 200);
    auto ids_of = [&](std::string_view query) {
        std::vector<std::string> out;
        const json::object data = Ok(clerk().Get(std::string(kCaseFiles) + std::string(query)));
        for (const auto& f : data.at("case_files").as_array()) out.push_back(Str(f.at("id")));
        return out;
    };
    // Newest first, and without a status just the open files.
    EXPECT_EQ(ids_of(""), (std::vector<std::string>{b, a}));
    EXPECT_EQ(ids_of("?status=all"), (std::vector<std::string>{c, b, a}));
    // The search ignores case and covers the code: "fin" finds both FIN files.
    EXPECT_EQ(ids_of("?status=all&q=fin"), (std::vector<std::string>{c, b}));
    // It covers the title as well.
    EXPECT_EQ(ids_of("?q=HIRING"), (std::vector<std::string>{a}));
    // A single letter is enough to search with. It occurs in HR-001 and in "Budget review".
    EXPECT_EQ(ids_of("?q=r"), (std::vector<std::string>{b, a}));
    // Three files in pages of two make two pages; the total counts all matches, not those on this
    // page.
    EXPECT_EQ(Ok(clerk().Get(std::string(kCaseFiles) + "?status=all&limit=2&page=2")).at("pagination"),
              (json::object{{"total_count", 3}, {"page", 2}, {"limit", 2}, {"total_pages", 2}}));
}

// Goes through the refusals as the head first, so that the permission guard does not answer in
// place of the checks behind it.
TEST_F(CaseFileTest, RefusalsWithTheirTexts) {
    const std::string id = File("CF-1");
    const std::string unknown = NewId();
    const std::string letter = Incoming();
    const std::string removed = Incoming("gone");
    ASSERT_EQ(clerk().Delete(std::string(kIncoming) + "/" + removed).status, 200);
    // The letter must already be in the file for the refusal of a second addition.
    ASSERT_EQ(head().Post(FilePath(id, "/letters"), json::object{{"kind", "incoming"}, {"letter_id", letter}}).status,
              201);
    // Joins the body together without escaping, which is enough for the plain kinds and ids used
    // here.
    auto add = [](std::string_view kind, const std::string& letter_id) {
        return R"({"kind": ")" + std::string(kind) + R"(", "letter_id": ")" + letter_id + R"("})";
    };
    // The kind chooses the register in which the id is looked up, so an incoming letter's id sent
    // as "outgoing" is not found. A removal under the wrong kind says instead that the letter is
    // not in this file. A code of 65 characters is too long.
    const std::vector<RefusalCase> cases = {
        {"POST", kCaseFiles, R"({"title": "t"})", 400, "code is required"},
        {"POST", kCaseFiles, R"({"code": ")" + std::string(65, 'x') + R"(", "title": "t"})", 400, "code is too long"},
        {"POST", kCaseFiles, R"({"code": "CF-2"})", 400, "title is required"},
        {"POST", kCaseFiles, R"({"code": "CF-1", "title": "again"})", 409, "case file code already exists"},
        {"POST", kCaseFiles, R"({"code": 1})", 400, "invalid body"},
        {"GET", std::string(kCaseFiles) + "?status=lost", "", 400, "invalid status"},
        {"GET", FilePath("x"), "", 400, "invalid id"},
        {"GET", FilePath(unknown), "", 404, "case file not found"},
        {"PUT", FilePath(unknown), R"({"title": "t"})", 404, "case file not found"},
        {"PUT", FilePath(id), R"({"title": ""})", 400, "title is required"},
        {"POST", FilePath(unknown, "/close"), "", 404, "case file not found"},
        {"POST", FilePath(unknown, "/reopen"), "", 404, "case file not found"},
        {"GET", FilePath(unknown, "/letters"), "", 404, "case file not found"},
        {"POST", FilePath(unknown, "/letters"), add("incoming", letter), 404, "case file not found"},
        {"POST", FilePath(id, "/letters"), add("memo", letter), 400, "invalid kind"},
        {"POST", FilePath(id, "/letters"), add("incoming", unknown), 404, "letter not found"},
        {"POST", FilePath(id, "/letters"), add("outgoing", letter), 404, "letter not found"},
        {"POST", FilePath(id, "/letters"), add("incoming", removed), 404, "letter not found"},
        {"POST", FilePath(id, "/letters"), add("incoming", letter), 409, "letter already in this case file"},
        {"DELETE", FilePath(id, "/letters/memo/" + letter), "", 400, "invalid kind"},
        {"DELETE", FilePath(id, "/letters/incoming/x"), "", 400, "invalid id"},
        {"DELETE", FilePath(id, "/letters/outgoing/" + letter), "", 404, "letter not in this case file"},
        {"DELETE", FilePath(unknown, "/letters/incoming/" + letter), "", 404, "case file not found"},
        {"GET", std::string(kIncoming) + "/" + unknown + "/case-files", "", 404, "letter not found"},
        {"GET", Path(unknown, "/case-files"), "", 404, "letter not found"},
    };
    ExpectRefusals(head(), cases);
    // Keeping case files needs the permission; reading them does not.
    for (const auto& [method, target] :
         std::vector<std::pair<const char*, std::string>>{{"POST", kCaseFiles},
                                                          {"PUT", FilePath(id)},
                                                          {"POST", FilePath(id, "/close")},
                                                          {"POST", FilePath(id, "/reopen")},
                                                          {"POST", FilePath(id, "/letters")},
                                                          {"DELETE", FilePath(id, "/letters/incoming/" + letter)}}) {
        SCOPED_TRACE(std::string(method) + " " + target);
        // The empty object would be an invalid body for creating a file, yet the answer is 403:
        // the permission is checked before the body.
        auto r = clerk().Request(method, target, "{}");
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, GuardError("Insufficient permissions", 403));
    }
    // The same clerk may read the file, and it still exists after the refused requests.
    EXPECT_EQ(clerk().Get(FilePath(id)).status, 200);
}

}  // namespace
}  // namespace kelvora::itest
