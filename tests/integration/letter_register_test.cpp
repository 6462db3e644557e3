/*
 * Drives the incoming-letter routes of a running server over HTTP and checks the answers against
 * rows read straight from the database. The fixture's helpers post, read and list letters, while
 * SetSetting and Setting reach app_settings, from which registration takes its prefix, last number
 * and recipients. A test therefore writes settings before it registers, and looks at the tables
 * after the answer. Literal numbers such as KVRI0001 and whole-table counts hold because a test
 * begins with no letters and no stored sequence. Refused or failed requests are followed by checks
 * that nothing was left behind.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Serves as the collection address for POST and list requests; tests append "/" and an id to reach
// a single letter.
constexpr const char* kLetters = "/api/v1/letters/incoming";

// The helpers use EXPECT rather than ASSERT because they return values, so a wrong status is
// recorded and the test goes on. Requests through http() act as clerk_, whose id the tests expect
// as created_by, uploaded_by and the log's actor.
class LetterRegisterTest : public ClerkServerTest {
protected:
    // An upsert, so a test may set the same key again, as the recipients and sequence tests do.
    // The value must be valid JSON text, because the cast to jsonb rejects anything else.
    void SetSetting(std::string_view key, std::string_view value_json) {
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ($1, $2::jsonb) "
            "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
            {key, value_json});
    }
    // A missing row gives nullopt. The text is what PostgreSQL prints for jsonb, with one space
    // after the colon, so expected strings have to be spelled {"value": 1} and not {"value":1}.
    std::optional<std::string> Setting(std::string_view key) {
        auto rows = db().Exec("SELECT value::text FROM app_settings WHERE key = $1", {key});
        if (rows.empty()) return std::nullopt;
        return rows[0][0];
    }

    // Registers a letter and returns the answer's data.
    json::object Register(json::object body = {{"subject", "A letter"}}) {
        auto r = http().Post(kLetters, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        // The failure is already recorded above. The empty object avoids looking for "data" in an
        // error answer, but a caller that then asks it for a member with at() gets an exception.
        if (r.status != 201) return {};
        return r.Json().as_object().at("data").as_object();
    }
    // Also answers for letters that were soft-deleted, which the removal test depends on.
    json::object Read(const std::string& id) {
        auto r = http().Get(std::string(kLetters) + "/" + id);
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // The query is appended as given: it needs its own leading "?" and any percent escapes, such
    // as %25 for a percent sign.
    json::object List(std::string_view query = "") {
        auto r = http().Get(std::string(kLetters) + std::string(query));
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    }
    // action_type and context of the letter's log rows, oldest first.
    std::vector<std::pair<std::string, std::string>> LogRows(const std::string& letter_id) {
        std::vector<std::pair<std::string, std::string>> out;
        // The id breaks ties between rows with the same occurred_at, so repeated reads give one
        // fixed order. Both selected columns are dereferenced below and must not be null.
        for (const auto& row : db().Exec("SELECT action_type, context::text FROM letter_incoming_activity_logs "
                                         "WHERE letter_id = $1 ORDER BY occurred_at, id",
                                         {letter_id})) {
            out.emplace_back(*row[0], *row[1]);
        }
        return out;
    }
    // A table name cannot be bound as a query parameter, so it is joined into the text; pass fixed
    // names. Soft-deleted letters are counted too, as there is no filter.
    long long Rows(std::string_view table) { return db().Count("SELECT count(*) FROM " + std::string(table)); }
};

// A letter's number is the prefix followed by the stored sequence plus one, padded to four digits.
// With prefix "IN/" and sequence 6 the letter gets IN/0007 and the setting moves to 7.
TEST_F(LetterRegisterTest, LetterNumberFromTheSettings) {
    struct Case {
        const char* name;
        // nullopt means the setting's row does not exist, which is a different case from a row
        // whose value is empty or of the wrong type.
        std::optional<std::string> prefix;    // value of INCOMING_LETTER_PREFIX
        std::optional<std::string> sequence;  // value of INCOMING_LETTER_SEQUENCE
        std::string number;
        std::string stored;  // the sequence afterwards
    };
    // An unusable prefix falls back to KVRI, and an unusable sequence counts as 0, so the first
    // number is 1. A fraction is cut before counting: 41.9 becomes 41 and the letter gets 0042.
    // Four digits are a minimum width, so 9999 is followed by 10000 and not by a wrapped or
    // shortened number.
    const std::vector<Case> cases = {
        {"no settings", std::nullopt, std::nullopt, "KVRI0001", R"({"value": 1})"},
        {"own prefix", R"({"value": "IN/"})", R"({"value": 6})", "IN/0007", R"({"value": 7})"},
        {"empty prefix", R"({"value": ""})", std::nullopt, "KVRI0001", R"({"value": 1})"},
        {"prefix not a text", R"({"value": 5})", std::nullopt, "KVRI0001", R"({"value": 1})"},
        {"prefix without value", R"({"text": "X"})", std::nullopt, "KVRI0001", R"({"value": 1})"},
        {"fraction truncated", std::nullopt, R"({"value": 41.9})", "KVRI0042", R"({"value": 42})"},
        {"number as text", std::nullopt, R"({"value": "41"})", "KVRI0001", R"({"value": 1})"},
        {"widens past four digits", std::nullopt, R"({"value": 9999})", "KVRI10000", R"({"value": 10000})"},
        {"sequence not an object", std::nullopt, R"([3])", "KVRI0001", R"({"value": 1})"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Several cases expect KVRI0001, which the unique constraint on letter_number would refuse
        // while the previous case's letter is still there. The settings go too, so that a nullopt
        // case really starts without its row.
        db().Exec("DELETE FROM letter_incoming_activity_logs; DELETE FROM letters_incoming; DELETE FROM app_settings");
        if (tc.prefix) SetSetting("INCOMING_LETTER_PREFIX", *tc.prefix);
        if (tc.sequence) SetSetting("INCOMING_LETTER_SEQUENCE", *tc.sequence);
        auto letter = Register();
        EXPECT_EQ(Str(letter.at("letter_number")), tc.number);
        // The stored value is replaced as a whole, whatever it held before: [3] turns into
        // {"value": 1}.
        EXPECT_EQ(Setting("INCOMING_LETTER_SEQUENCE"), tc.stored);
        // Registration reads the prefix but does not write it. Where the case has none, no row
        // with the default may appear.
        EXPECT_EQ(Setting("INCOMING_LETTER_PREFIX"), tc.prefix);
    }

    // The first write of the sequence took its times from the column defaults.
    EXPECT_EQ(db().Count("SELECT count(*) FROM app_settings WHERE key = 'INCOMING_LETTER_SEQUENCE' "
                         "AND created_at IS NOT NULL AND updated_at IS NOT NULL"),
              1);
}

TEST_F(LetterRegisterTest, SequenceBelowGivenNumbersFailsUntilRaised) {
    Register();
    Register();
    // The two letters above hold KVRI0001 and KVRI0002. Winding the sequence back to 1 makes the
    // next attempt compute 2 again and run into the second letter.
    SetSetting("INCOMING_LETTER_SEQUENCE", R"({"value": 1})");

    // The second round shows that a failed attempt does not advance the sequence. If the increment
    // survived the failure, the stored value would be 2 and the second request would succeed with
    // KVRI0003.
    for (int i = 0; i < 2; ++i) {
        auto r = http().Post(kLetters, json::object{{"subject", "clash"}});
        ASSERT_EQ(r.status, 500) << r.Describe();
        const std::string error = Str(r.Json().as_object().at("error"));
        EXPECT_EQ(error,
                  "ERROR: duplicate key value violates unique constraint \"letters_incoming_letter_number_key\" "
                  "(SQLSTATE 23505)");
        EXPECT_EQ(Setting("INCOMING_LETTER_SEQUENCE"), R"({"value": 1})");
    }
    // Two letters with one log row apiece are the successful ones; the clashes added neither.
    EXPECT_EQ(Rows("letters_incoming"), 2);
    EXPECT_EQ(Rows("letter_incoming_activity_logs"), 2);

    // Raising the sequence to the highest number in use is enough to go on: 2 + 1 gives KVRI0003.
    SetSetting("INCOMING_LETTER_SEQUENCE", R"({"value": 2})");
    EXPECT_EQ(Str(Register().at("letter_number")), "KVRI0003");
}

TEST_F(LetterRegisterTest, RecipientsAreTheCurrentMembersOfTheConfiguredDepartments) {
    const std::string fin = EnsureDepartment(db(), {.code = "FIN"});
    const std::string law = EnsureDepartment(db(), {.code = "LAW"});
    auto both = CreateUser(db(), {.departments = {"FIN", "LAW"}});
    auto lawyer = CreateUser(db(), {.departments = {"LAW"}});
    auto former = CreateUser(db(), {.departments = {"FIN"}});
    // Leaving a department is recorded by removed_at while the membership row stays, so the
    // recipient look-up has to filter on it.
    db().Exec("UPDATE user_department SET removed_at = now() WHERE user_id = $1", {former.id});
    CreateUser(db(), {.departments = {"OPS"}});  // not configured
    // The list mixes usable codes with a number, a null, an unknown code and a repeated FIN. The
    // odd entries are skipped without failing the registration, and the repetition must not give
    // anyone a second row.
    SetSetting("INCOMING_LETTER_RECIPIENTS", R"({"department_codes": ["FIN", 7, "NOPE", "LAW", null, "FIN"]})");

    auto letter = Register();
    auto rows = db().Exec(
        "SELECT recipient_user_id::text, recipient_department_id::text, status, "
        "read_at IS NULL AND completed_at IS NULL FROM letter_incoming_recipients "
        "WHERE letter_id = $1 ORDER BY recipient_user_id",
        {Str(letter.at("id"))});
    // The user in both departments gets a single row, recorded under FIN. Neither the former
    // member nor the OPS user appears, and "t" is how PostgreSQL prints a true boolean.
    std::vector<SqlRow> want = {{both.id, fin, "new", "t"}, {lawyer.id, law, "new", "t"}};
    // User ids are generated, so which of the two comes first is not known in advance; sorting by
    // the first column matches the query's ORDER BY.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(rows, want);

    // Without the setting, or with a value of the wrong shape, nobody receives the letter.
    for (const char* value : {R"({"department_codes": "FIN"})", R"({"codes": ["FIN"]})"}) {
        SCOPED_TRACE(value);
        SetSetting("INCOMING_LETTER_RECIPIENTS", value);
        // Register expects 201, so this also checks that a badly shaped setting does not block the
        // registration itself.
        auto next = Register();
        EXPECT_EQ(
            db().Count("SELECT count(*) FROM letter_incoming_recipients WHERE letter_id = $1", {Str(next.at("id"))}),
            0);
    }
}

TEST_F(LetterRegisterTest, RegistrationAnswerAttachmentsAndLogRows) {
    const std::string priority = *db().Scalar(
        "INSERT INTO priorities(name, level, created_at, updated_at) VALUES ('Urgent', 3, now(), now()) "
        "RETURNING id");
    // The address is left null on purpose: the answer below must then omit that member of the
    // institution.
    const std::string institution = *db().Scalar(
        "INSERT INTO institutions(name, type, email, created_at, updated_at) "
        "VALUES ('Ministry', 'gov', 'desk@example.org', now(), now()) RETURNING id");

    // Fills the optional fields and adds one key the server does not know, which is ignored and
    // not refused. The subject holds <, > and & to show that these characters come back unchanged.
    auto letter = Register(
        {{"reference_number", "REF-1"},
         {"subject", "Budget <2025> & plans"},
         {"description", "Annual"},
         {"priority_id", priority},
         {"sender_institution_id", institution},
         {"received_date", "2025-03-04T05:06:07.5+07:00"},
         {"due_date", "2025-04-01T00:00:00Z"},
         {"unknown", 1},
         {"attachments",
          json::array{{{"file_url", "http://s/a.pdf"}, {"file_name", "a.pdf"}, {"file_type", "application/pdf"}},
                      {{"file_url", "http://s/b.png"}, {"file_name", "b.png"}, {"file_type", "image/png"}}}}});
    const std::string id = Str(letter.at("id"));

    std::vector<std::string> keys;
    // Comparing JSON objects with == ignores the order of their members, so the order is checked
    // separately through the list of keys.
    for (const auto& kv : letter) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "letter_number", "reference_number", "subject", "description",
                                              "priority", "sender_institution", "received_date", "due_date", "status",
                                              "created_by", "created_at", "updated_at", "attachments"}));
    EXPECT_EQ(Str(letter.at("letter_number")), "KVRI0001");
    EXPECT_EQ(Str(letter.at("subject")), "Budget <2025> & plans");
    EXPECT_EQ(Str(letter.at("status")), "new");
    EXPECT_EQ(Str(letter.at("created_by")), clerk_.id);
    // Times are answered in UTC with the fraction kept: 05:06:07.5 at +07:00 is seven hours
    // earlier in UTC, which falls on the previous day at 22:06:07.5.
    EXPECT_EQ(Str(letter.at("received_date")), "2025-03-03T22:06:07.5Z");
    EXPECT_EQ(Str(letter.at("due_date")), "2025-04-01T00:00:00Z");
    // Both times must come from one reading of the clock; two separate readings could differ and
    // break this equality.
    EXPECT_EQ(letter.at("created_at"), letter.at("updated_at"));
    const auto& p = letter.at("priority").as_object();
    EXPECT_EQ(Str(p.at("id")), priority);
    EXPECT_EQ(Str(p.at("name")), "Urgent");
    EXPECT_EQ(p.at("level"), 3);
    const auto& inst = letter.at("sender_institution").as_object();
    EXPECT_EQ(Str(inst.at("name")), "Ministry");
    EXPECT_EQ(Str(inst.at("email")), "desk@example.org");
    EXPECT_FALSE(inst.contains("address"));

    const auto& attachments = letter.at("attachments").as_array();
    ASSERT_EQ(attachments.size(), 2u);
    EXPECT_EQ(Str(attachments[0].at("file_name")), "a.pdf");
    EXPECT_EQ(Str(attachments[1].at("file_name")), "b.png");
    EXPECT_EQ(attachments[0].as_object().size(), 5u);  // uploaded_by is not shown
    // Since the answer hides uploaded_by, the uploader can be checked only in the table.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_attachments WHERE letter_id = $1 AND uploaded_by = $2",
                         {id, clerk_.id}),
              2);

    // The log: the letter first, then one row per attachment in the request's order.
    EXPECT_EQ(LogRows(id), (std::vector<std::pair<std::string, std::string>>{
                               {"letter.created", R"({"letter_number": "KVRI0001"})"},
                               {"attachment.uploaded", R"({"file_name": "a.pdf", "file_type": "application/pdf"})"},
                               {"attachment.uploaded", R"({"file_name": "b.png", "file_type": "image/png"})"}}));
    // Three rows are the letter's own and one for each of the two attachments. The department,
    // target and status columns stay null for these actions.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE letter_id = $1 AND "
                         "actor_user_id = $2 AND actor_department_id IS NULL AND target_type IS NULL AND "
                         "target_id IS NULL AND from_status IS NULL AND to_status IS NULL AND occurred_at IS NOT NULL",
                         {id, clerk_.id}),
              3);

    // Reading the letter back gives the same answer.
    EXPECT_EQ(Read(id), letter);

    // The plainest registration: empty texts, the zero time, no attachments, a single log row.
    auto bare = Register({});
    EXPECT_EQ(Str(bare.at("subject")), "");
    // A missing received_date is not replaced by the current time.
    EXPECT_EQ(Str(bare.at("received_date")), "0001-01-01T00:00:00Z");
    EXPECT_EQ(bare.at("attachments"), json::array{});
    // Optional fields that were not sent are left out of the answer altogether, whereas the
    // missing subject is answered as an empty text.
    for (const char* key : {"reference_number", "description", "priority", "sender_institution", "due_date"}) {
        EXPECT_FALSE(bare.contains(key)) << key;
    }
    EXPECT_EQ(LogRows(Str(bare.at("id"))).size(), 1u);
}

TEST_F(LetterRegisterTest, RefusedBodiesAndRollbackOfALateFailure) {
    // Covers a date without a time, fields of the wrong type, attachments that are no array or
    // hold no objects, a body that is no object, and text that is not JSON. All get the same
    // message.
    for (const char* body : {R"({"received_date": "2025-03-04"})", R"({"subject": 5})", R"({"priority_id": "x"})",
                             R"({"attachments": {"file_url": "u"}})", R"({"attachments": ["u"]})", "[1]", "{"}) {
        SCOPED_TRACE(body);
        // Sends raw text through Request, because the JSON helper takes an object and could not
        // carry a malformed body.
        auto r = http().Request("POST", kLetters, body);
        ASSERT_EQ(r.status, 400) << r.Describe();
        EXPECT_EQ(r.Json(), ErrorBody("invalid body", 400));
    }

    // The attachment insert fails after the letter, the sequence, the recipients and the first log row
    // were written: none of them remains.
    EnsureDepartment(db(), {.code = "FIN"});
    // A member of the configured department makes sure there is a recipient row to roll back;
    // without one the recipient count below would prove nothing.
    CreateUser(db(), {.departments = {"FIN"}});
    SetSetting("INCOMING_LETTER_RECIPIENTS", R"({"department_codes": ["FIN"]})");
    SetSetting("INCOMING_LETTER_SEQUENCE", R"({"value": 5})");
    // The explicit length 3 keeps the zero byte inside the string; built from the bare literal it
    // would end after "a". The zero byte passes as JSON but PostgreSQL refuses it in text, so the
    // failure comes from the database and not from body checking.
    auto r = http().Post(
        kLetters,
        json::object{{"subject", "doomed"},
                     {"attachments",
                      json::array{{{"file_url", "u"}, {"file_name", std::string("a\0b", 3)}, {"file_type", "t"}}}}});
    ASSERT_EQ(r.status, 500) << r.Describe();
    EXPECT_EQ(Str(r.Json().as_object().at("error")),
              "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)");
    // The tables are empty altogether, so this also shows that the refused bodies above stored no
    // letter.
    EXPECT_EQ(Rows("letters_incoming"), 0);
    EXPECT_EQ(Rows("letter_incoming_recipients"), 0);
    EXPECT_EQ(Rows("letter_incoming_attachments"), 0);
    EXPECT_EQ(Rows("letter_incoming_activity_logs"), 0);
    EXPECT_EQ(Setting("INCOMING_LETTER_SEQUENCE"), R"({"value": 5})");

    // The next registration takes the number the failed one would have had.
    EXPECT_EQ(Str(Register().at("letter_number")), "KVRI0006");
}

TEST_F(LetterRegisterTest, ConcurrentRegistrationsFromTwoProcessesTakeConsecutiveNumbers) {
    // A second server on the same database: a lock held inside one process could not keep the
    // numbers apart, so the order has to come from the database.
    ServerProcess second(db(), Options());
    HttpClient probe(second.port());
    probe.SetBearer(MintToken(second.jwt_secret(), clerk_));

    constexpr int kThreads = 8;
    constexpr int kPerThread = 5;
    // Every thread appends to its own slot, so the lists need no lock; the failure counter is
    // shared and therefore atomic.
    std::vector<std::string> numbers[kThreads];
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Even threads use the fixture's server and odd ones the second, which gives each 4
            // threads and 20 letters. The token is signed with the secret of the server it is sent
            // to.
            const ServerProcess& target = t % 2 == 0 ? server() : second;
            HttpClient c(target.port());
            c.SetBearer(MintToken(target.jwt_secret(), clerk_));
            for (int i = 0; i < kPerThread; ++i) {
                auto r = c.Post(kLetters, json::object{{"subject", "parallel"}});
                if (r.status != 201) {
                    ++failures;
                    ADD_FAILURE() << r.Describe();
                    continue;
                }
                numbers[t].push_back(Str(r.Json().as_object().at("data").at("letter_number")));
            }
        });
    }
    // The joins must come before the lists are read, and before second and the other captured
    // locals go out of scope.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // A number given twice would collapse in the set and leave it smaller than the wanted one, so
    // comparing sets finds both duplicates and gaps.
    std::set<std::string> got;
    for (const auto& list : numbers) got.insert(list.begin(), list.end());
    std::set<std::string> want;
    // 8 threads with 5 letters make 40, from KVRI0001 to KVRI0040. The literal 40 in the two
    // checks below has to follow if the constants change.
    for (int n = 1; n <= kThreads * kPerThread; ++n) want.insert(fmt::format("KVRI{:04d}", n));
    EXPECT_EQ(got, want);
    EXPECT_EQ(Setting("INCOMING_LETTER_SEQUENCE"), R"({"value": 40})");
    EXPECT_EQ(Rows("letters_incoming"), 40);
}

TEST_F(LetterRegisterTest, ListPagesAndFilters) {
    // No letter at all: one empty page.
    EXPECT_EQ(List(),
              (json::object{{"letters", json::array{}},
                            {"pagination", {{"total_count", 0}, {"page", 1}, {"limit", 10}, {"total_pages", 1}}}}));

    std::vector<std::string> ids;  // oldest first
    // Registered one after another, so ids[0] is the oldest letter and ids[24] the newest.
    for (int i = 0; i < 25; ++i) ids.push_back(Str(Register({{"subject", "Letter " + std::to_string(i)}}).at("id")));

    struct Page {
        std::string query;
        std::int64_t page, limit, pages;
        std::size_t size;
        // The list runs backwards through ids: entry i of a page is ids[first - i]. Page 3 with
        // limit 10 skips 20 letters and starts at 24 - 20 = 4, which leaves the five letters 4 to
        // 0.
        std::size_t first;  // index into ids of the first letter shown
    };
    // Unusable page or limit values fall back to 1 and 10. Limit 7 needs 4 pages for 25 letters,
    // and its page 2 starts at 24 - 7 = 17. A page past the end keeps its number and shows no
    // letters, so its first index is not used.
    for (const auto& tc : std::vector<Page>{{"", 1, 10, 3, 10, 24},
                                            {"?page=3&limit=10", 3, 10, 3, 5, 4},
                                            {"?page=abc&limit=-5", 1, 10, 3, 10, 24},
                                            {"?page=0&limit=x", 1, 10, 3, 10, 24},
                                            {"?page=2&limit=7", 2, 7, 4, 7, 17},
                                            {"?page=9", 9, 10, 3, 0, 0},
                                            {"?limit=100", 1, 100, 1, 25, 24}}) {
        SCOPED_TRACE(tc.query);
        auto data = List(tc.query);
        EXPECT_EQ(
            data.at("pagination"),
            (json::object{{"total_count", 25}, {"page", tc.page}, {"limit", tc.limit}, {"total_pages", tc.pages}}));
        const auto& letters = data.at("letters").as_array();
        ASSERT_EQ(letters.size(), tc.size);
        for (std::size_t i = 0; i < letters.size(); ++i) {
            EXPECT_EQ(Str(letters[i].at("id")), ids[tc.first - i]);  // newest first
        }
    }

    // Filters: status, and a text matched case-insensitively in subject or reference number, wildcards acting.
    const std::string lab = Str(Register({{"subject", "Lab report"}}).at("id"));
    const std::string ref = Str(Register({{"subject", "Other"}, {"reference_number", "XAB-1"}}).at("id"));
    // Archives the new lab letter and the oldest one, so that filtering by status alone and by
    // status with text give different results.
    db().Exec("UPDATE letters_incoming SET status = 'archived' WHERE id = $1 OR id = $2", {lab, ids[0]});
    const std::string removed = Str(Register({{"subject", "Lab removed"}}).at("id"));
    // This letter matches the text searches below but is soft-deleted, so it must not turn up in
    // them or in the totals.
    ASSERT_EQ(http().Delete(std::string(kLetters) + "/" + removed).status, 200);

    // Collects ids as a set, since the order of the list is already covered by the pages above.
    auto ids_of = [&](std::string_view query) {
        std::set<std::string> out;
        // The answer needs a name: looping over a part of the temporary that List returns would
        // read it after its destruction.
        const json::object data = List(query);
        for (const auto& l : data.at("letters").as_array()) out.insert(Str(l.at("id")));
        return out;
    };
    // "ab" is found in the subject "Lab report" and, despite its case, in the reference number
    // "XAB-1".
    EXPECT_EQ(ids_of("?q=ab"), (std::set<std::string>{lab, ref}));
    EXPECT_EQ(ids_of("?q=AB&status=archived"), (std::set<std::string>{lab}));
    EXPECT_EQ(ids_of("?status=archived"), (std::set<std::string>{lab, ids[0]}));
    // The underscore matches any single character, here the space, so Letter 1 and Letter 10 to 19
    // are found. These are 11 letters, which the default limit of 10 would cut.
    EXPECT_EQ(ids_of("?q=Letter_1&limit=20"),
              (std::set<std::string>{ids[1], ids[10], ids[11], ids[12], ids[13], ids[14], ids[15], ids[16], ids[17],
                                     ids[18], ids[19]}));
    // %25 arrives as a lone percent sign and matches everything: 25 numbered letters plus the lab
    // and the reference one make 27.
    EXPECT_EQ(List("?q=%25&limit=100").at("pagination").at("total_count"), 27);
    // Empty filter values act as if they were not given; an empty status does not look for letters
    // whose status is empty.
    EXPECT_EQ(List("?status=&q=&limit=100").at("pagination").at("total_count"), 27);
    EXPECT_EQ(List("?status=nothing").at("letters"), json::array{});
}

TEST_F(LetterRegisterTest, ListShowsEachLettersAttachmentsPriorityAndInstitution) {
    const std::string p1 = *db().Scalar("INSERT INTO priorities(name, level) VALUES ('Low', 1) RETURNING id");
    const std::string p2 = *db().Scalar("INSERT INTO priorities(name, level) VALUES ('High', 9) RETURNING id");
    const std::string inst = *db().Scalar("INSERT INTO institutions(name, type) VALUES ('Bank', 'b') RETURNING id");
    auto file = [](std::string name) {
        return json::object{{"file_url", "u/" + name}, {"file_name", name}, {"file_type", "t"}};
    };
    // The three letters differ in what they carry: a has no institution, b has no attachments, and
    // c has both. Data given to the wrong letter would therefore show.
    auto a = Register({{"priority_id", p1}, {"attachments", json::array{file("a1"), file("a2")}}});
    auto b = Register({{"priority_id", p2}, {"sender_institution_id", inst}});
    auto c = Register({{"priority_id", p1}, {"sender_institution_id", inst}, {"attachments", json::array{file("c1")}}});

    // Copies the array out of the temporary answer; a reference would dangle. The newest letter
    // comes first, so the indexes 0, 1, 2 stand for c, b, a.
    const auto letters = List().at("letters").as_array();
    ASSERT_EQ(letters.size(), 3u);
    // Each letter in the list is exactly what reading it alone answers.
    EXPECT_EQ(letters[0].as_object(), c);
    EXPECT_EQ(letters[1].as_object(), b);
    EXPECT_EQ(letters[2].as_object(), a);
    EXPECT_EQ(letters[0].as_object(), Read(Str(c.at("id"))));
    EXPECT_EQ(Str(letters[1].at("priority").at("name")), "High");
    EXPECT_EQ(letters[2].at("attachments").as_array().size(), 2u);
    EXPECT_FALSE(letters[2].as_object().contains("sender_institution"));
}

TEST_F(LetterRegisterTest, UpdateWritesWhatTheRequestCarries) {
    const std::string priority = *db().Scalar("INSERT INTO priorities(name, level) VALUES ('Low', 1) RETURNING id");
    auto letter = Register({{"subject", "Original"},
                            {"reference_number", "R-1"},
                            {"priority_id", priority},
                            {"received_date", "2025-01-02T03:04:05Z"},
                            {"attachments", json::array{{{"file_url", "u"}, {"file_name", "f"}, {"file_type", "t"}}}}});
    const std::string id = Str(letter.at("id"));
    const std::string path = std::string(kLetters) + "/" + id;
    // Checks the 200 and returns the letter as answered, so that each step below can look at the
    // state right after its own update.
    auto put = [&](const json::object& body) {
        auto r = http().Put(path, body);
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.Json().as_object().at("data").as_object();
    };
    // Queries afresh on every call, so calls before and after an update can be compared. The
    // filter leaves out the created and uploaded rows of the registration.
    auto status_rows = [&] {
        std::vector<SqlRow> out;
        for (auto& row : db().Exec("SELECT from_status, to_status, context::text FROM letter_incoming_activity_logs "
                                   "WHERE letter_id = $1 AND action_type = 'status.changed' ORDER BY occurred_at",
                                   {id})) {
            out.push_back(row);
        }
        return out;
    };

    // Only the description: everything else as it was, the answer complete.
    auto updated = put({{"description", "Added"}, {"status", nullptr}});
    // The null status counts as not sent: the loop below finds the old status, and no status row
    // is logged.
    EXPECT_EQ(Str(updated.at("description")), "Added");
    for (const char* key : {"letter_number", "subject", "reference_number", "priority", "received_date", "status",
                            "created_by", "created_at", "attachments"}) {
        EXPECT_EQ(updated.at(key), letter.at(key)) << key;
    }
    // Even a change of one field moves updated_at, while created_at is among the members that stay
    // equal.
    EXPECT_NE(updated.at("updated_at"), letter.at("updated_at"));
    EXPECT_EQ(Read(id), updated);
    EXPECT_TRUE(status_rows().empty());

    // The same status again: no log row. Another status: one row with both texts.
    put({{"status", "new"}});
    EXPECT_TRUE(status_rows().empty());
    EXPECT_EQ(Str(put({{"status", "in_review"}}).at("status")), "in_review");
    // The texts of the change are in from_status and to_status, and the context stays an empty
    // object.
    EXPECT_EQ(status_rows(), (std::vector<SqlRow>{{"new", "in_review", "{}"}}));

    // Empty values are written as sent.
    auto emptied = put({{"subject", ""}, {"status", ""}, {"reference_number", ""}});
    EXPECT_EQ(Str(emptied.at("subject")), "");
    EXPECT_EQ(Str(emptied.at("status")), "");
    EXPECT_EQ(Str(emptied.at("reference_number")), "");
    EXPECT_EQ(db().Exec("SELECT subject, status, reference_number FROM letters_incoming WHERE id = $1", {id}),
              (SqlRows{{"", "", ""}}));
    // Emptying the status is a change like another and is logged from in_review to "". Together
    // with the earlier change this makes two rows.
    EXPECT_EQ(status_rows().back(), (SqlRow{"in_review", "", "{}"}));
    EXPECT_EQ(status_rows().size(), 2u);
}

TEST_F(LetterRegisterTest, RemovalIsSoftAndRemovedLettersAreNotUpdated) {
    auto letter = Register({{"subject", "Keep me"}});
    const std::string id = Str(letter.at("id"));
    const std::string path = std::string(kLetters) + "/" + id;

    // Deleting a second time answers the same as the first and writes its own log row, hence the
    // count of 2 below.
    for (int i = 0; i < 2; ++i) {
        auto r = http().Delete(path);
        ASSERT_EQ(r.status, 200) << r.Describe();
        EXPECT_EQ(r.Json(), (json::object{{"message", "deleted"}}));
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE letter_id = $1 AND "
                         "action_type = 'letter.deleted' AND context = '{}'::jsonb AND actor_user_id = $2",
                         {id, clerk_.id}),
              2);
    // Kept as text to show further down that the refused update does not touch the removal time.
    const auto deleted_at = db().Scalar("SELECT deleted_at::text FROM letters_incoming WHERE id = $1", {id});
    ASSERT_TRUE(deleted_at.has_value());

    // Still read by id, exactly as before; gone from the list.
    EXPECT_EQ(Read(id), letter);
    EXPECT_EQ(List().at("letters"), json::array{});

    // An update of a removed letter is refused and changes nothing.
    auto r = http().Put(path, json::object{{"subject", "Changed"}, {"status", "done"}});
    ASSERT_EQ(r.status, 500) << r.Describe();
    EXPECT_EQ(r.Json(), ErrorBody("record not found", 500));
    EXPECT_EQ(db().Exec("SELECT subject, status, deleted_at::text FROM letters_incoming WHERE id = $1", {id}),
              (SqlRows{{"Keep me", "new", deleted_at}}));
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE action_type = 'status.changed'"), 0);

    // Removing an id that names no letter succeeds and logs that id.
    const std::string unknown = NewId();
    ASSERT_EQ(http().Delete(std::string(kLetters) + "/" + unknown).status, 200);
    // The log accepts the id of a letter that does not exist, so a row here is no proof that the
    // letter ever did.
    EXPECT_EQ(LogRows(unknown), (std::vector<std::pair<std::string, std::string>>{{"letter.deleted", "{}"}}));
}

TEST_F(LetterRegisterTest, PathAndBodyRefusalsAndMissingLetters) {
    const std::string unknown = NewId();
    // Bad bodies are sent to an existing letter, so their 400 cannot be confused with the answer
    // for a missing one.
    const std::string live = Str(Register().at("id"));
    // The PUT with both a bad id and a broken body answers "invalid id", so the id is checked
    // first. A well-formed id without a letter answers 500 with "record not found", not 404.
    const std::vector<RefusalCase> cases = {
        {"GET", std::string(kLetters) + "/nope", "", 400, "invalid id"},
        {"PUT", std::string(kLetters) + "/nope", "{", 400, "invalid id"},
        {"DELETE", std::string(kLetters) + "/nope", "", 400, "invalid id"},
        {"PUT", std::string(kLetters) + "/" + live, R"({"status": 3})", 400, "invalid body"},
        {"PUT", std::string(kLetters) + "/" + live, R"({"due_date": "tomorrow"})", 400, "invalid body"},
        {"GET", std::string(kLetters) + "/" + unknown, "", 500, "record not found"},
        {"PUT", std::string(kLetters) + "/" + unknown, R"({"subject": "x"})", 500, "record not found"},
    };
    ExpectRefusals(http(), cases);

    // Without a token the guard answers before the handler.
    EXPECT_EQ(client().Get(std::string(kLetters) + "/" + live).status, 401);
}

}  // namespace
}  // namespace kelvora::itest
