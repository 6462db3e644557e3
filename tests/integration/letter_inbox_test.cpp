/*
 * Tests what recipients do with incoming letters: listing them in an inbox, marking them read,
 * complete or reopened, and reading the dispositions sent to their departments. In the fixture a
 * clerk registers letters, a setting routes them to the members of one department, and a reader
 * from that department acts on them. Tests change state through the API, or in SQL where a special
 * row is needed, then compare lists, summary counts and log rows with each other. The last part
 * runs requests from several threads and checks that the kept counts still match the underlying
 * rows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

constexpr const char* kLetters = "/api/v1/letters/incoming";
constexpr const char* kInbox = "/api/v1/letters/inbox";
constexpr const char* kDispositionInbox = "/api/v1/letters/disposition-inbox";

// Copies the data object out of an answer. An error answer has no such object, so callers check
// the status first.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }
// Gives a UTC text relative to the present, so At(-24h) is a due date one day past. The offsets
// used are whole hours, far longer than a request takes.
std::string At(std::chrono::hours offset) { return FormatUtc(Now() + offset); }

class LetterInboxTest : public ServerTest {
protected:
    // Runs the server with its time zone set to UTC, the zone in which At writes due dates.
    ServerOptions Options() override { return {.env = {{"TZ", "UTC"}}}; }

    // The order matters: the department ids come first, then the users, and the clients last
    // because they are made from the users. The setting has to be stored before a test registers
    // its first letter.
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        fin_ = EnsureDepartment(db(), {.code = "FIN"});
        law_ = EnsureDepartment(db(), {.code = "LAW"});
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        reader_ = CreateUser(db(), {.name = "Reader", .departments = {"FIN"}});
        lawyer_ = CreateUser(db(), {.name = "Lawyer", .departments = {"LAW"}});
        // Makes the members of FIN the recipients of registered letters. The reader therefore gets
        // them in the inbox, while the clerk in SEC, who registers them, does not.
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', "
            "'{\"department_codes\": [\"FIN\"]}')");
        clerk_http_.emplace(ClientFor(clerk_));
        reader_http_.emplace(ClientFor(reader_));
    }

    // The clients are optional members because they can only be built once SetUp has created the
    // users. These accessors dereference them, so they are meant for use after SetUp has finished.
    HttpClient& clerk() { return *clerk_http_; }
    HttpClient& reader() { return *reader_http_; }

    // Registers a letter that reaches the members of FIN; returns its id.
    std::string Register(std::string subject, std::optional<std::string> due = std::nullopt) {
        json::object body{{"subject", subject}};
        // Without a due date the key is left out of the body entirely.
        if (due) body.emplace("due_date", *due);
        auto r = clerk().Post(kLetters, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        // An error answer holds no id, so a failed registration returns an empty text after the
        // failure has been recorded.
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // Returns the raw response instead of checking the status, because the refusal tests expect
    // errors from the same call. The actions used are read, complete and reopen.
    HttpResponse Receipt(HttpClient& c, const std::string& letter, std::string_view action) {
        return c.Post(std::string(kLetters) + "/" + letter + "/" + std::string(action), json::object{});
    }
    // On failure the target is recorded and an empty object returned, so the log names the request
    // that went wrong.
    json::object Get(HttpClient& c, const std::string& target) {
        auto r = c.Get(target);
        EXPECT_EQ(r.status, 200) << target << ": " << r.Describe();
        return r.status == 200 ? Data(r) : json::object{};
    }
    // Subjects of an inbox or letter list, in answer order.
    static std::vector<std::string> Subjects(const json::object& data) {
        std::vector<std::string> out;
        for (const auto& item : data.at("letters").as_array()) {
            const auto& o = item.as_object();
            // An inbox item wraps the letter beside its receipt, whereas an item of the letters
            // list is the letter itself. Looking for the letter key lets one helper serve both.
            out.push_back(Str((o.contains("letter") ? o.at("letter").as_object() : o).at("subject")));
        }
        return out;
    }
    // Counts the matches over all pages, so it can exceed the number of items in the answer.
    static long long Total(const json::object& data) {
        return data.at("pagination").as_object().at("total_count").as_int64();
    }
    // action_type, target_type, target_id, from_status, to_status of the letter's receipt rows, oldest first.
    SqlRows LogRows(const std::string& letter, std::string_view prefix = "receipt.") {
        // The prefix becomes a LIKE pattern, so the default keeps registrations and dispositions
        // out. Sorting by id after the time gives rows with equal times a stable order.
        return db().Exec(
            "SELECT action_type, target_type, target_id::text, from_status, to_status "
            "FROM letter_incoming_activity_logs WHERE letter_id = $1 AND action_type LIKE $2 "
            "ORDER BY occurred_at, id",
            {letter, std::string(prefix) + "%"});
    }
    // A user can hold several recipient rows for one letter, one per department. The lowest id is
    // taken, so the answer is the same on each call.
    std::string RecipientRow(const std::string& letter, const CreatedUser& user) {
        return *db().Scalar(
            "SELECT id::text FROM letter_incoming_recipients WHERE letter_id = $1 AND recipient_user_id = $2 "
            "ORDER BY id LIMIT 1",
            {letter, user.id});
    }
    // Sent by the clerk. One request makes one disposition however many departments it names,
    // hence the single id read from index 0.
    std::string Disposition(const std::string& letter, const std::vector<std::string>& departments) {
        json::array to;
        for (const auto& d : departments) to.emplace_back(d);
        auto r = clerk().Post("/api/v1/letters/dispositions/" + letter,
                              json::object{{"letter_id", letter}, {"to_department_ids", to}, {"notes", "Handle"}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return Str(Data(r).at("dispositions").as_array().at(0).as_object().at("id"));
    }

    std::string fin_, law_;
    CreatedUser clerk_, reader_, lawyer_;
    std::optional<HttpClient> clerk_http_, reader_http_;
};

// Sets up one letter for each combination the filters must separate, then runs the queries over
// the same data.
TEST_F(LetterInboxTest, StateAndOverdueFilters) {
    // Registered oldest first; the inbox lists newest first.
    const std::string overdue = Register("Overdue open", At(std::chrono::hours(-24)));
    const std::string read = Register("Read soon due", At(std::chrono::hours(24)));
    const std::string done = Register("Completed late", At(std::chrono::hours(-48)));
    const std::string plain = Register("No due date");
    const std::string removed = Register("Removed", At(std::chrono::hours(-24)));
    // Reading needs no earlier step, and neither does completing: the letter completed on the next
    // line was not marked read before.
    ASSERT_EQ(Receipt(reader(), read, "read").status, 200);
    ASSERT_EQ(Receipt(reader(), done, "complete").status, 200);
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + removed).status, 200);
    Register("Not for the reader");
    // Takes away the recipient rows directly in SQL while the letter itself stays. None of the
    // cases below may list it, not even with state=all.
    db().Exec(
        "DELETE FROM letter_incoming_recipients WHERE letter_id = (SELECT id FROM letters_incoming "
        "WHERE subject = 'Not for the reader')");

    struct Case {
        std::string query;
        std::vector<std::string> subjects;
    };
    // No state means open, and open means not completed, so a read letter stays in it. Overdue
    // needs a past due date and no completion: "Completed late" was due 48 hours ago but is not
    // listed. The search ignores case, so DUE also finds "Overdue open". With limit=2, page 2
    // holds the third and fourth of the four letters.
    const std::vector<Case> cases = {
        {"", {"No due date", "Read soon due", "Overdue open"}},
        {"?state=open", {"No due date", "Read soon due", "Overdue open"}},
        {"?state=unread", {"No due date", "Overdue open"}},
        {"?state=completed", {"Completed late"}},
        {"?state=all", {"No due date", "Completed late", "Read soon due", "Overdue open"}},
        {"?overdue=true", {"Overdue open"}},
        {"?state=all&overdue=true", {"Overdue open"}},
        {"?state=completed&overdue=true", {}},
        {"?overdue=false&state=unread", {"No due date", "Overdue open"}},
        {"?state=all&q=DUE", {"No due date", "Read soon due", "Overdue open"}},
        {"?state=all&limit=2&page=2", {"Read soon due", "Overdue open"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        auto data = Get(reader(), kInbox + tc.query);
        EXPECT_EQ(Subjects(data), tc.subjects);
        // The paged case lists two subjects while the total stays 4, so comparing the total with
        // the subjects only works for unpaged queries.
        if (tc.query.find("limit") == std::string::npos) {
            EXPECT_EQ(Total(data), tc.subjects.size());
        }
    }

    // One item in full: the letter as the letters list writes it, the receipt, the overdue flag.
    auto all = Get(reader(), std::string(kInbox) + "?state=all");
    auto list = Get(clerk(), std::string(kLetters) + "?q=Completed");
    // Index 1 of the newest-first list is "Completed late", after "No due date".
    const auto& item = all.at("letters").as_array().at(1).as_object();
    EXPECT_EQ(item.at("letter"), list.at("letters").as_array().at(0));
    const auto& receipt = item.at("receipt").as_object();
    EXPECT_EQ(Str(receipt.at("status")), "completed");
    // Completing an unread letter fills both times with the same instant.
    EXPECT_EQ(receipt.at("read_at"), receipt.at("completed_at"));
    EXPECT_EQ(item.at("overdue"), false);
    // Index 3 is the oldest letter, "Overdue open", which nobody has touched.
    EXPECT_EQ(all.at("letters").as_array().at(3).as_object().at("overdue"), true);
    // The times of an untouched receipt are present as null, not left out.
    EXPECT_EQ(all.at("letters").as_array().at(3).as_object().at("receipt"),
              (json::object{{"status", "new"}, {"read_at", nullptr}, {"completed_at", nullptr}}));
    EXPECT_EQ(Total(all), 4);
    auto beyond = Get(reader(), std::string(kInbox) + "?state=all&page=9&limit=2");
    EXPECT_TRUE(beyond.at("letters").as_array().empty());
    // A page past the end is no error. The requested page number is echoed, and 4 letters at 2 per
    // page make 2 pages.
    EXPECT_EQ(beyond.at("pagination"),
              (json::object{{"total_count", 4}, {"page", 9}, {"limit", 2}, {"total_pages", 2}}));

    for (const char* bad : {"?state=closed", "?overdue=yes"}) {
        SCOPED_TRACE(bad);
        auto r = reader().Get(std::string(kInbox) + bad);
        EXPECT_EQ(r.status, 400);
        // The character after the question mark tells the cases apart: s begins state, otherwise
        // the parameter is overdue.
        EXPECT_EQ(r.Json(), ErrorBody(std::string("invalid ") + (bad[1] == 's' ? "state" : "overdue"), 400));
    }
    // The clerk registered these letters but is not in FIN, so the inbox is empty: registering
    // does not make somebody a recipient.
    EXPECT_EQ(Total(Get(clerk(), kInbox)), 0);
}

// Sends each receipt action twice. The repeat must return the same answer as the first call and
// leave no second log row.
TEST_F(LetterInboxTest, ReceiptsAreIdempotentAndLoggedOnce) {
    const std::string letter = Register("Receipts");
    const std::string row = RecipientRow(letter, reader_);

    auto first = Receipt(reader(), letter, "read");
    ASSERT_EQ(first.status, 200) << first.Describe();
    auto again = Receipt(reader(), letter, "read");
    ASSERT_EQ(again.status, 200);
    // Equal data means equal read_at, so repeating the action does not move the time of the first
    // read.
    EXPECT_EQ(Data(again), Data(first));
    EXPECT_EQ(Str(Data(first).at("status")), "read");
    EXPECT_TRUE(Data(first).at("read_at").is_string());
    EXPECT_TRUE(Data(first).at("completed_at").is_null());

    auto completed = Receipt(reader(), letter, "complete");
    ASSERT_EQ(completed.status, 200);
    EXPECT_EQ(Receipt(reader(), letter, "complete").Json(), completed.Json());
    EXPECT_EQ(Str(Data(completed).at("status")), "completed");
    EXPECT_EQ(Data(completed).at("read_at"), Data(first).at("read_at"));  // the first read stays

    auto reopened = Receipt(reader(), letter, "reopen");
    ASSERT_EQ(reopened.status, 200);
    EXPECT_EQ(Receipt(reader(), letter, "reopen").Json(), reopened.Json());
    // Reopening leads back to read, not to new: completed_at is cleared while the original read_at
    // is kept.
    EXPECT_EQ(Data(reopened),
              (json::object{{"status", "read"}, {"read_at", Data(first).at("read_at")}, {"completed_at", nullptr}}));

    // Six requests led to three real changes, hence three rows. The from_status of each row is the
    // to_status of the row before it.
    const SqlRows want = {{"receipt.read", "recipient", row, "new", "read"},
                          {"receipt.completed", "recipient", row, "read", "completed"},
                          {"receipt.reopened", "recipient", row, "completed", "read"}};
    EXPECT_EQ(LogRows(letter), want);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE letter_id = $1 AND "
                         "action_type LIKE 'receipt.%' AND actor_user_id = $2",
                         {letter, reader_.id}),
              3);

    // Completing an unread letter reads it too.
    const std::string unread = Register("Straight to done");
    auto direct = Receipt(reader(), unread, "complete");
    ASSERT_EQ(direct.status, 200);
    EXPECT_EQ(Data(direct).at("read_at"), Data(direct).at("completed_at"));
    // A single row leads from new straight to completed; the implied read is not logged on its
    // own.
    EXPECT_EQ(LogRows(unread),
              (SqlRows{{"receipt.completed", "recipient", RecipientRow(unread, reader_), "new", "completed"}}));
}

TEST_F(LetterInboxTest, TwoRowsOfOneCallerCountOnce) {
    const std::string letter = Register("Reaches two departments");
    // Gives the reader a second recipient row for the same letter through the LAW department,
    // beside the one from FIN.
    db().Exec(
        "INSERT INTO letter_incoming_recipients(letter_id, recipient_user_id, recipient_department_id, status, "
        "created_at) VALUES ($1, $2, $3, 'new', now())",
        {letter, reader_.id, law_});
    // The inbox counts letters and not recipient rows, so two rows still make one.
    EXPECT_EQ(Total(Get(reader(), kInbox)), 1);
    EXPECT_EQ(Get(reader(), std::string(kInbox) + "/summary").at("unread"), 1);

    ASSERT_EQ(Receipt(reader(), letter, "read").status, 200);
    // One distinct read_at among the read rows means that both were stamped with the same instant.
    // The query below it makes sure that no row was left unread.
    EXPECT_EQ(db().Count("SELECT count(DISTINCT read_at) FROM letter_incoming_recipients WHERE letter_id = $1 "
                         "AND recipient_user_id = $2 AND read_at IS NOT NULL AND status = 'read'",
                         {letter, reader_.id}),
              1);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_recipients WHERE letter_id = $1 AND read_at IS NULL",
                         {letter}),
              0);
    // One action writes one log row even though it changed two recipient rows; the context lists
    // both ids.
    EXPECT_EQ(LogRows(letter).size(), 1u);
    EXPECT_EQ(*db().Scalar("SELECT jsonb_array_length(context->'recipient_ids') FROM letter_incoming_activity_logs "
                           "WHERE letter_id = $1 AND action_type = 'receipt.read'",
                           {letter}),
              "2");
    EXPECT_EQ(Get(reader(), std::string(kInbox) + "/summary").at("unread"), 0);
    EXPECT_EQ(Total(Get(reader(), std::string(kInbox) + "?state=all")), 1);
}

TEST_F(LetterInboxTest, ReceiptRefusals) {
    const std::string letter = Register("Refusals");
    const std::string removed = Register("Gone");
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + removed).status, 200);
    struct Case {
        const char* name;
        HttpClient* client;
        std::string id;
        int status;
        std::string error;
    };
    // The checks run from the id's form to the letter's existence to the recipient's right. A
    // removed letter counts as missing, so its former recipient gets 404, while 403 is for callers
    // who have no row on an existing letter.
    const std::vector<Case> cases = {
        {"not a UUID", &reader(), "abc", 400, "invalid id"},
        {"unknown letter", &reader(), NewId(), 404, "letter not found"},
        {"removed letter", &reader(), removed, 404, "letter not found"},
        {"not a recipient", &clerk(), letter, 403, "not a recipient of this letter"},
    };
    // Four cases times three actions make twelve refused requests, and the counts after the loop
    // cover all of them.
    for (const auto& tc : cases) {
        for (const char* action : {"read", "complete", "reopen"}) {
            SCOPED_TRACE(std::string(tc.name) + " " + action);
            auto r = Receipt(*tc.client, tc.id, action);
            EXPECT_EQ(r.status, tc.status);
            EXPECT_EQ(r.Json(), ErrorBody(tc.error, tc.status));
        }
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE action_type LIKE 'receipt.%'"), 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_recipients WHERE read_at IS NOT NULL"), 0);
}

// A disposition is addressed to departments, so its read mark is shared among their members,
// unlike the receipt of a letter, which belongs to one user.
TEST_F(LetterInboxTest, DispositionInboxAndRead) {
    const std::string letter = Register("Forwarded", At(std::chrono::hours(24)));
    const std::string to_fin = Disposition(letter, {fin_, law_});
    const std::string to_law = Disposition(letter, {law_});
    HttpClient lawyer = ClientFor(lawyer_);

    auto inbox = Get(reader(), kDispositionInbox);
    const auto& items = inbox.at("dispositions").as_array();
    // The reader is in FIN only and sees the first disposition; the one sent to LAW alone stays
    // out.
    ASSERT_EQ(items.size(), 1u);
    const auto& item = items.at(0).as_object();
    EXPECT_EQ(Str(item.at("id")), to_fin);
    // All target departments are shown, including those the caller is not a member of.
    EXPECT_EQ(item.at("departments").as_array().size(), 2u);
    EXPECT_TRUE(item.at("actions").as_array().empty());
    const auto& brief = item.at("letter").as_object();
    std::vector<std::string> keys;
    for (const auto& kv : brief) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "letter_number", "subject", "due_date", "status"}));
    EXPECT_EQ(Str(brief.at("id")), letter);
    // The same disposition as the letter's history shows it, plus the letter.
    auto history = Get(reader(), "/api/v1/letters/dispositions/" + letter);
    // Works on a copy, because item refers into the inbox answer. Once the letter is erased the
    // rest must equal the history entry; comparing JSON objects does not depend on key order.
    json::object without_letter = item;
    without_letter.erase("letter");
    EXPECT_EQ(json::value(without_letter), history.at("dispositions").as_array().at(0));
    // The lawyer gets both, since LAW is a target of each disposition.
    EXPECT_EQ(Total(Get(lawyer, kDispositionInbox)), 2);

    const std::string read_path = std::string(kDispositionInbox) + "/" + to_fin + "/read";
    auto first = reader().Post(read_path, json::object{});
    ASSERT_EQ(first.status, 200) << first.Describe();
    EXPECT_TRUE(Data(first).at("read_at").is_string());
    auto again = reader().Post(read_path, json::object{});
    EXPECT_EQ(again.Json(), first.Json());
    // The empty braces stand for null from_status and to_status: reading a disposition records no
    // status change, unlike the receipt actions. The longer prefix keeps disposition.created rows
    // out.
    EXPECT_EQ(LogRows(letter, "disposition.read"), (SqlRows{{"disposition.read", "disposition", to_fin, {}, {}}}));
    EXPECT_EQ(Total(Get(reader(), std::string(kDispositionInbox) + "?state=unread")), 0);
    EXPECT_EQ(Total(Get(reader(), std::string(kDispositionInbox) + "?state=all")), 1);
    auto beyond = Get(reader(), std::string(kDispositionInbox) + "?page=3");
    EXPECT_TRUE(beyond.at("dispositions").as_array().empty());
    EXPECT_EQ(Total(beyond), 1);
    // Read by one member of a target department is read for all of them.
    EXPECT_EQ(Total(Get(lawyer, std::string(kDispositionInbox) + "?state=unread")), 1);

    struct Case {
        const char* name;
        HttpClient* client;
        std::string path;
        int status;
        std::string error;
    };
    HttpClient former = ClientFor(CreateUser(db(), {.departments = {"FIN"}}));
    // Membership ends by setting removed_at; the row itself stays. The reader is spared because
    // the cases below need a current member of FIN to reach the checks beyond membership.
    db().Exec("UPDATE user_department SET removed_at = now() WHERE department_id = $1 AND user_id <> $2",
              {fin_, reader_.id});
    const std::string law_path = std::string(kDispositionInbox) + "/" + to_law + "/read";
    // Uses a current member of the wrong department and a former member of the right one, and both
    // get the same 403. An unknown disposition and a malformed id are refused with 404 and 400.
    const std::vector<Case> cases = {
        {"another department", &reader(), law_path, 403, "not a member of a target department"},
        {"former member", &former, read_path, 403, "not a member of a target department"},
        {"unknown", &reader(), std::string(kDispositionInbox) + "/" + NewId() + "/read", 404, "disposition not found"},
        {"not a UUID", &reader(), std::string(kDispositionInbox) + "/abc/read", 400, "invalid disposition_id"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto r = tc.client->Post(tc.path, json::object{});
        EXPECT_EQ(r.status, tc.status);
        EXPECT_EQ(r.Json(), ErrorBody(tc.error, tc.status));
    }
    // The refused attempt on the LAW disposition must not have marked it as read.
    EXPECT_EQ(db().Scalar("SELECT read_at FROM letter_incoming_dispositions WHERE id = $1", {to_law}), std::nullopt);
    // The value open is valid for the letter inbox but not here: dispositions can be read or
    // unread, but not completed.
    auto bad = reader().Get(std::string(kDispositionInbox) + "?state=open");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.Json(), ErrorBody("invalid state", 400));
}

TEST_F(LetterInboxTest, MemberOfTwoTargetDepartmentsSeesADispositionOnce) {
    const CreatedUser both = CreateUser(db(), {.name = "Both", .departments = {"FIN", "LAW"}});
    HttpClient http = ClientFor(both);
    const std::string letter = Register("Twice addressed");
    const std::string to_both = Disposition(letter, {fin_, law_});
    const std::string to_law = Disposition(letter, {law_});
    auto listed = Get(http, kDispositionInbox);
    std::vector<std::string> ids;
    for (const auto& item : listed.at("dispositions").as_array()) ids.push_back(Str(item.at("id")));
    // Newest first, with to_both listed once although the caller reaches it through two
    // departments.
    EXPECT_EQ(ids, (std::vector<std::string>{to_law, to_both}));
    EXPECT_EQ(Total(listed), 2);
    EXPECT_EQ(Get(http, std::string(kInbox) + "/summary").at("dispositions_unread").as_int64(), 2);
    ASSERT_EQ(http.Post(std::string(kDispositionInbox) + "/" + to_both + "/read", json::object{}).status, 200);
    EXPECT_EQ(Total(Get(http, std::string(kDispositionInbox) + "?state=unread")), 1);
    // Reading one of the two lowers both the list total and the badge by one, not by one for each
    // department.
    EXPECT_EQ(Get(http, std::string(kInbox) + "/summary").at("dispositions_unread").as_int64(), 1);
    // A member of one of them only: the kept count of that department.
    EXPECT_EQ(Get(reader(), std::string(kInbox) + "/summary").at("dispositions_unread").as_int64(), 0);
    // The disposition is read by now but still listed: without a state the list includes read
    // ones.
    EXPECT_EQ(Total(Get(reader(), kDispositionInbox)), 1);
    // Removing the letter empties both inboxes.
    ASSERT_EQ(clerk().Delete(std::string(kLetters) + "/" + letter).status, 200);
    // Removing the letter hides its dispositions too, so both the list and the badge drop to zero.
    EXPECT_EQ(Total(Get(http, kDispositionInbox)), 0);
    EXPECT_EQ(Get(http, std::string(kInbox) + "/summary").at("dispositions_unread").as_int64(), 0);
}

// Pages through both inboxes while new entries arrive. Entries newer than the cursor must neither
// shift the pages nor cause repeats or gaps.
TEST_F(LetterInboxTest, CursorPagesOfBothInboxesWalkTheirOrder) {
    const CreatedUser both = CreateUser(db(), {.name = "Both", .departments = {"FIN", "LAW"}});
    HttpClient http = ClientFor(both);
    std::vector<std::string> letters, dispositions;
    // Letters with an even i go to FIN and the others to LAW, and i = 0, 3 and 6 add one sent to
    // both. That makes 7 letters and 7 + 3 = 10 dispositions, all of them visible to this caller.
    for (int i = 0; i < 7; ++i) {
        letters.push_back(Register("Paged " + std::to_string(i)));
        dispositions.push_back(Disposition(letters.back(), {i % 2 == 0 ? fin_ : law_}));
        if (i % 3 == 0) dispositions.push_back(Disposition(letters.back(), {fin_, law_}));
    }
    // Walks a list by cursor, registering a newer letter (and disposition) between pages.
    auto walk = [&](const std::string& path, const char* items) {
        std::vector<std::string> seen;
        std::string cursor;
        // The bound ends the walk even if the server kept handing out cursors; the last page
        // normally ends it earlier by having none.
        for (int page = 0; page < 20; ++page) {
            // The separator depends on whether the path already has a query. The first round sends
            // an empty cursor, which asks for cursor paging from the newest entry.
            auto data =
                Get(http, path + (path.find('?') == std::string::npos ? "?" : "&") + "limit=3&cursor=" + cursor);
            for (const auto& item : data.at(items).as_array()) {
                const auto& o = item.as_object();
                seen.push_back(Str((std::string_view(items) == "letters" ? o.at("letter").as_object() : o).at("id")));
            }
            const auto& pagination = data.at("pagination").as_object();
            if (!pagination.contains("next_cursor")) break;
            cursor = Str(pagination.at("next_cursor"));
            // Created only after the cursor was taken, so it is newer than anything still to come
            // in this walk.
            Disposition(Register("Later"), {fin_});
        }
        return seen;
    };
    // The ids were collected oldest first, and reversing them gives the newest-first order of the
    // list.
    std::vector<std::string> expected_dispositions(dispositions.rbegin(), dispositions.rend());
    // Ten entries at three per page come as 3, 3, 3 and 1, so this walk leaves three "Later"
    // letters behind for the next one.
    EXPECT_EQ(walk(kDispositionInbox, "dispositions"), expected_dispositions);
    // The inbox reaches the members of FIN (the recipients' setting); "Later" letters are newer than the cursor.
    const std::vector<std::string> expected_letters(letters.rbegin(), letters.rend());
    std::vector<std::string> seen = walk(std::string(kInbox) + "?state=all", "letters");
    // The "Later" letters from the first walk are newer and so come at the front of seen. Only the
    // last seven ids are compared, which are the letters registered by the loop above.
    std::vector<std::string> paged(seen.begin() + static_cast<std::ptrdiff_t>(seen.size() - expected_letters.size()),
                                   seen.end());
    EXPECT_EQ(paged, expected_letters);
    auto bad = http.Get(std::string(kDispositionInbox) + "?cursor=x");
    EXPECT_EQ(bad.status, 400) << bad.Describe();
    // Without a cursor parameter the list is paged by number, and its pagination has no
    // next_cursor.
    EXPECT_FALSE(Get(http, kDispositionInbox).at("pagination").as_object().contains("next_cursor"));
}

// Checks the summary in two ways: each count against the total of the matching list, and all of
// them against fixed numbers. The lists and the summary therefore cannot agree on a wrong value
// unnoticed.
TEST_F(LetterInboxTest, SummaryEqualsTheListsTotals) {
    Register("Overdue", At(std::chrono::hours(-1)));
    const std::string read = Register("Read", At(std::chrono::hours(-2)));
    const std::string done = Register("Done", At(std::chrono::hours(-3)));
    Register("Later", At(std::chrono::hours(5)));
    ASSERT_EQ(Receipt(reader(), read, "read").status, 200);
    ASSERT_EQ(Receipt(reader(), done, "complete").status, 200);
    // Both dispositions go to FIN and only this one gets read. The other belongs to the completed
    // letter and still counts as unread.
    const std::string d1 = Disposition(read, {fin_});
    Disposition(done, {fin_});
    ASSERT_EQ(reader().Post(std::string(kDispositionInbox) + "/" + d1 + "/read", json::object{}).status, 200);

    auto summary = Get(reader(), std::string(kInbox) + "/summary");
    std::vector<std::string> keys;
    for (const auto& kv : summary) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"unread", "open", "overdue", "dispositions_unread"}));
    EXPECT_EQ(summary.at("unread"), Total(Get(reader(), std::string(kInbox) + "?state=unread")));
    EXPECT_EQ(summary.at("open"), Total(Get(reader(), std::string(kInbox) + "?state=open")));
    EXPECT_EQ(summary.at("overdue"), Total(Get(reader(), std::string(kInbox) + "?overdue=true")));
    EXPECT_EQ(summary.at("dispositions_unread"),
              Total(Get(reader(), std::string(kDispositionInbox) + "?state=unread")));
    // Unread are Overdue and Later. Open are those two and Read. Overdue are Overdue and Read,
    // since Done was due too but is completed. One of the two dispositions is unread.
    EXPECT_EQ(summary, (json::object{{"unread", 2}, {"open", 3}, {"overdue", 2}, {"dispositions_unread", 1}}));
}

// Two threads pull one letter in opposite directions. Which one wins is open, but the rows and the
// log must tell one consistent story.
TEST_F(LetterInboxTest, ConcurrentCompleteAndReopenEndInOneState) {
    const std::string letter = Register("Contended");
    // A second row for the same reader means that each action has to change two rows together,
    // which is what the DISTINCT query below checks.
    db().Exec(
        "INSERT INTO letter_incoming_recipients(letter_id, recipient_user_id, recipient_department_id, status, "
        "created_at) VALUES ($1, $2, $3, 'new', now())",
        {letter, reader_.id, law_});
    // Fixes the starting state as read, so the first log row of the race has a known from_status.
    ASSERT_EQ(Receipt(reader(), letter, "read").status, 200);

    constexpr int kRounds = 25;
    std::atomic<int> failures{0};
    auto run = [&](std::string_view action) {
        // Each thread has its own client for the same user, so no client object is shared between
        // threads.
        HttpClient c = ClientFor(reader_);
        for (int i = 0; i < kRounds; ++i) {
            // Even an action that changes nothing must answer 200, for instance two completions in
            // a row. The counter is atomic because both threads may raise it.
            if (Receipt(c, letter, action).status != 200) ++failures;
        }
    };
    std::thread completing(run, "complete"), reopening(run, "reopen");
    completing.join();
    reopening.join();
    EXPECT_EQ(failures.load(), 0);

    // Both rows agree and are in one of the two states.
    auto rows = db().Exec(
        "SELECT DISTINCT status, completed_at IS NULL, read_at IS NULL FROM letter_incoming_recipients "
        "WHERE letter_id = $1",
        {letter});
    // DISTINCT folds equal rows, so a single result means that both recipient rows hold the same
    // state.
    ASSERT_EQ(rows.size(), 1u);
    const bool completed = rows[0][0] == "completed";
    // The columns are the status, whether completed_at is null and whether read_at is null.
    // Completed gives f and f, read gives t and f; read_at is set in either case.
    EXPECT_EQ(rows[0], (completed ? SqlRow{"completed", "f", "f"} : SqlRow{"read", "t", "f"}));

    // Every real change wrote one row, so the log alternates and ends in the state held.
    auto log = db().Exec(
        "SELECT action_type, from_status, to_status FROM letter_incoming_activity_logs "
        "WHERE letter_id = $1 AND action_type IN ('receipt.completed', 'receipt.reopened') ORDER BY occurred_at, id",
        {letter});
    // The letter starts as read, so the first completion is bound to be a real change and the log
    // cannot be empty.
    EXPECT_FALSE(log.empty());
    std::string held = "read";
    for (const auto& row : log) {
        const bool completes = row[0] == "receipt.completed";
        // Replays the log: each row must start from the state in which the one before it ended. A
        // change logged twice or out of order would break the chain here.
        EXPECT_EQ(row[1], held);
        held = completes ? "completed" : "read";
        EXPECT_EQ(row[2], held);
    }
    // The replayed end state must equal the state found in the recipient rows.
    EXPECT_EQ(held, completed ? "completed" : "read");
}

// Registrations, removals and receipt changes at once leave the kept receipts and counts exact: every
// member's badge and inbox total equal what the recipients and the letters make them.
TEST_F(LetterInboxTest, CountsStayExactThroughConcurrentRegistrationsRemovalsAndReceipts) {
    // The members exist before the first registration, so each of them is a recipient of the
    // letters made below.
    std::vector<CreatedUser> members{reader_, CreateUser(db(), {.name = "Second", .departments = {"FIN"}}),
                                     CreateUser(db(), {.name = "Third", .departments = {"FIN"}})};
    constexpr int kRegistrars = 4;
    constexpr int kCount = 120;
    std::mutex mu;
    std::vector<std::string> letters;
    std::atomic<int> next{0};
    // Counts the registrars still at work; the member threads keep going until it reaches zero.
    std::atomic<int> registering{kRegistrars};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kRegistrars; ++t) {
        threads.emplace_back([&] {
            HttpClient http = ClientFor(clerk_);
            // The shared atomic counter hands each number to one thread only, so the four
            // registrars make 120 letters between them, numbered 0 to 119.
            for (int i = next++; i < kCount; i = next++) {
                json::object body{{"subject", "Concurrent " + std::to_string(i)}};
                // Even numbers are due an hour ago and odd ones an hour from now, which gives the
                // overdue count something to separate.
                body.emplace("due_date", At(std::chrono::hours(i % 2 == 0 ? -1 : 1)));
                auto r = http.Post(kLetters, body);
                if (r.status != 201) {
                    ++failures;
                    continue;
                }
                const std::string id = Str(Data(r).at("id"));
                {
                    const std::lock_guard lock(mu);
                    // The id is published before the letter may be deleted, so members can act on
                    // a letter while it is being removed.
                    letters.push_back(id);
                }
                const std::string path = std::string(kLetters) + "/" + id;
                // Every fourth letter is removed, 30 of 120. These numbers are all even, so only
                // overdue letters go.
                if (i % 4 == 0 && http.Delete(path).status != 200) ++failures;
            }
            --registering;
        });
    }
    for (const CreatedUser& member : members) {
        // The member is copied into the closure because the loop variable ends with its iteration
        // while the thread runs on.
        threads.emplace_back([&, member] {
            HttpClient http = ClientFor(member);
            constexpr std::string_view kActions[] = {"read", "complete", "reopen", "complete"};
            // Runs as long as letters are being registered, and for at least 20 rounds. Rounds
            // that find no letter yet count as well.
            for (int round = 0; registering > 0 || round < 20; ++round) {
                std::string letter;
                {
                    const std::lock_guard lock(mu);
                    if (letters.empty()) continue;
                    // Steps of seven spread the rounds over the list as it grows: round 5 with 12
                    // letters takes index 35 % 12 = 11. The id is copied so that the lock is
                    // released before the request.
                    letter = letters[static_cast<std::size_t>(round * 7) % letters.size()];
                }
                // Cycles through the four actions by round, so the chosen letters see reads,
                // completions and reopenings in changing order.
                const int status = Receipt(http, letter, kActions[round % 4]).status;
                // A letter removed meanwhile is no longer there.
                if (status != 200 && status != 404) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    // Stops here on a failed request, since the counts below are compared on the basis that every
    // registration and removal succeeded.
    ASSERT_EQ(failures.load(), 0);

    EXPECT_EQ(ReceiptInboxMismatches(db()), 0);
    // Recomputes the receipts from the recipients and letters: one row per letter, with its first
    // read_at and last completed_at, leaving removed letters out. Each query below puts its own
    // count in front of this text.
    const std::string receipts =
        "FROM (SELECT r.letter_id, min(r.read_at) AS read_at, max(r.completed_at) AS completed_at, l.due_date "
        "      FROM letter_incoming_recipients r JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS "
        "NULL "
        "      WHERE r.recipient_user_id = $1 GROUP BY r.letter_id, l.due_date) x";
    for (const CreatedUser& member : members) {
        SCOPED_TRACE(member.email);
        HttpClient http = ClientFor(member);
        // Expected counts come from SQL and are compared with the summary. The due dates lie an
        // hour away from the time of registration, so the short gap between query and request does
        // not move a letter across the line.
        const json::object expected{
            {"unread", db().Count("SELECT count(*) FILTER (WHERE read_at IS NULL) " + receipts, {member.id})},
            {"open", db().Count("SELECT count(*) FILTER (WHERE completed_at IS NULL) " + receipts, {member.id})},
            {"overdue",
             db().Count("SELECT count(*) FILTER (WHERE completed_at IS NULL AND due_date < now()) " + receipts,
                        {member.id})},
            {"dispositions_unread", 0}};
        EXPECT_EQ(Get(http, std::string(kInbox) + "/summary"), expected);
        // The list totals are checked as well as the summary, so both must agree with the same
        // recomputed rows.
        EXPECT_EQ(Total(Get(http, std::string(kInbox) + "?state=all")),
                  db().Count("SELECT count(*) " + receipts, {member.id}));
        EXPECT_EQ(Total(Get(http, std::string(kInbox) + "?state=completed")),
                  db().Count("SELECT count(*) FILTER (WHERE completed_at IS NOT NULL) " + receipts, {member.id}));
    }
}

TEST_F(LetterInboxTest, LetterListDueFilters) {
    Register("Due early", "2025-01-10T00:00:00Z");
    Register("Due mid", "2025-02-10T00:00:00Z");
    Register("Due late", "2025-03-10T00:00:00Z");
    Register("Never due");
    struct Case {
        std::string query;
        int status;
        std::vector<std::string> subjects;
        std::string error;
    };
    // Both bounds are exclusive: "Due mid", due exactly on the given instant, is missing from the
    // first two cases. 07:00:01+07:00 is 00:00:01 UTC, one second later, so it is included there;
    // %2B is an encoded plus sign. An empty value means no filter, and only then does "Never due"
    // appear. A date without a time is refused.
    const std::vector<Case> cases = {
        {"?due_before=2025-02-10T00:00:00Z", 200, {"Due early"}},
        {"?due_after=2025-02-10T00:00:00Z", 200, {"Due late"}},
        {"?due_after=2025-01-01T00:00:00Z&due_before=2025-03-01T00:00:00Z", 200, {"Due mid", "Due early"}},
        {"?due_before=2025-02-10T07:00:01%2B07:00&q=due", 200, {"Due mid", "Due early"}},
        {"?due_before=&due_after=", 200, {"Never due", "Due late", "Due mid", "Due early"}},
        {"?status=new&due_after=2025-03-01T00:00:00Z", 200, {"Due late"}},
        {"?due_before=2025-02-10", 400, {}, "invalid due_before"},
        {"?due_after=soon", 400, {}, "invalid due_after"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        auto r = clerk().Get(std::string(kLetters) + tc.query);
        ASSERT_EQ(r.status, tc.status) << r.Describe();
        // Refused queries are compared by their error alone, since an error answer has no list to
        // read.
        if (tc.status != 200) {
            EXPECT_EQ(r.Json(), ErrorBody(tc.error, tc.status));
            continue;
        }
        EXPECT_EQ(Subjects(Data(r)), tc.subjects);
        EXPECT_EQ(Total(Data(r)), tc.subjects.size());
    }
}

}  // namespace
}  // namespace kelvora::itest
