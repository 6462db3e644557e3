// The letters' hash chains: every change adds a chain row in its own transaction, and admin verify finds
// each kind of tampering with the database while an untouched one verifies clean.
#include "internal/processor/letter_chain.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/fixture.hpp"
#include "integration/support/tsa.hpp"
#include "internal/client/timestamp_client.hpp"
#include "internal/util/hex.hpp"

namespace kelvora::itest {
namespace {

// Drives a running server over HTTP to create letter changes, then reads and alters its database
// directly and runs the admin program to see what that program reports. LetterChainTest supplies
// the clerk, the HTTP client and the helpers that produce a letter with known chain rows; the
// timestamp fixture adds a local authority to the server's options. The usual path is change,
// clean verify, direct SQL, then a verify that must exit with 1 and name the damage. Tests that
// verify the whole database again after tampering must first undo it, while tests that leave
// damage behind verify by letter.
constexpr const char* kLetters = "/api/v1/letters/incoming";

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Fixture for tests that need both the server and the admin binary. clerk_ and http_ are filled in
// SetUp, so http(), which dereferences the optional without a check, may be used only from a test
// body and not from a constructor or from Options().
class LetterChainTest : public ServerTest {
protected:
    // A zone other than UTC: the chains' times must not depend on it.
    ServerOptions Options() override { return {.env = {{"TZ", "Asia/Jakarta"}}}; }

    // Order matters here: the base brings up the server and database first, then the user is
    // created in that database, and only then can a client be made for the user.
    void SetUp() override {
#ifndef KELVORA_ADMIN_BINARY
        // The macro returns from SetUp, so without the admin binary the base SetUp is not reached
        // and the test body does not run.
        GTEST_SKIP() << "the admin target is not built";
#endif
        ServerTest::SetUp();
        // A skip inside the base SetUp returns only from that function, so it has to be checked
        // again here before db() is used.
        if (IsSkipped()) return;
        // The order of the departments counts: department_ids[1], the second one, is where the
        // tests send their dispositions.
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC", "ARC"}});
        http_.emplace(ClientFor(clerk_));
    }

    HttpClient& http() { return *http_; }
    const CreatedUser& clerk() const { return clerk_; }

    // Runs the admin program to its end in the server's work directory and gives back its exit
    // status and output. The empty result in the other branch only keeps the fixture compiling,
    // since SetUp skips the tests in such a build.
    ProcessRun Admin(const std::vector<std::string>& args) {
#ifdef KELVORA_ADMIN_BINARY
        std::vector<std::string> argv{KELVORA_ADMIN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(server().work_dir(), argv, {"ENV_MODE=local"}).Wait();
#else
        return {};
#endif
    }

    // Gives the new letter's id, or an empty string after recording a failure. EXPECT is used
    // because gtest's fatal ASSERT macros need a function that returns void. With the attachment
    // the letter starts with two chain rows, so callers that count on row numbers must keep the
    // default.
    std::string Register(HttpClient& c, bool with_attachment = true) {
        json::object body{{"subject", "Chained letter"}, {"received_date", "2026-12-30T08:00:00+07:00"}};
        if (with_attachment) {
            body["attachments"] = json::array{json::object{{"file_url", "http://127.0.0.1/documents/a.pdf"},
                                                           {"file_name", "a.pdf"},
                                                           {"file_type", "application/pdf"}}};
        }
        auto r = c.Post(kLetters, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        if (r.status != 201) return {};
        return std::string(r.Json().at("data").at("id").as_string());
    }

    // A letter with each kind of change: registration with an attachment (rows 1 and 2), a status change
    // (3), a change without a log row (4) and a discussion (5).
    std::string LetterWithHistory() {
        // Other tests rely on the order of these requests. Row 3 is the status change whose log
        // row gets tampered with, row 5 is the head that forged rows continue from, and the
        // description change makes 5 chain rows out of 4 log rows.
        const std::string id = Register(http());
        const std::string path = std::string(kLetters) + "/" + id;
        EXPECT_EQ(http().Put(path, json::object{{"status", "read"}}).status, 200);
        EXPECT_EQ(http().Put(path, json::object{{"description", "more"}}).status, 200);
        EXPECT_EQ(http().Post("/api/v1/letters/discussions/" + id, json::object{{"message", "see this"}}).status, 201);
        return id;
    }

    // Ask only for a row that has a log entry. Row 4 of LetterWithHistory has a null log_id, and
    // the result is dereferenced unchecked.
    std::string LogOfRow(const std::string& letter, int seq) {
        return *db().Scalar("SELECT log_id::text FROM letter_chain WHERE letter_id = $1 AND seq = $2", {letter, seq});
    }

    // Requires both exit status 0 and the message. The default arguments verify the whole
    // database, so damage left on any letter makes it fail; pass --letter where earlier damage is
    // still in place.
    void ExpectClean(const std::vector<std::string>& args = {"verify"}) {
        ProcessRun v = Admin(args);
        EXPECT_EQ(v.status, 0) << v.Describe();
        EXPECT_TRUE(Contains(v.out, "no problems")) << v.out;
    }

private:
    CreatedUser clerk_;
    std::optional<HttpClient> http_;
};

// Adds a disposition and a deletion to the five changes of LetterWithHistory. That makes 7 chain
// rows and 6 log rows, because the description change writes no log row.
TEST_F(LetterChainTest, EveryChangeAddsOneChainRowBesideTheUnchangedLog) {
    const std::string id = LetterWithHistory();
    const std::string path = std::string(kLetters) + "/" + id;
    ASSERT_EQ(http()
                  .Post("/api/v1/letters/dispositions/" + id,
                        json::object{{"letter_id", id}, {"to_department_ids", json::array{clerk().department_ids[1]}}})
                  .status,
              201);
    ASSERT_EQ(http().Delete(path).status, 200);

    // The log keeps its own rows; the chain has one per log row plus the change that wrote none.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_activity_logs WHERE letter_id = $1", {id}), 6);
    // The LEFT JOIN keeps the chain row that has no log entry; its action comes back null and is
    // printed as "-", giving "4 -" in the list below.
    auto rows = db().Exec(
        "SELECT c.seq, l.action_type, c.log_id IS NULL FROM letter_chain c LEFT JOIN letter_incoming_activity_logs l "
        "ON l.id = c.log_id WHERE c.letter_id = $1 ORDER BY c.seq",
        {id});
    std::vector<std::string> seen;
    for (const auto& r : rows) seen.push_back(*r[0] + " " + r[1].value_or("-"));
    EXPECT_EQ(seen, (std::vector<std::string>{"1 letter.created", "2 attachment.uploaded", "3 status.changed", "4 -",
                                              "5 discussion.created", "6 disposition.created", "7 letter.deleted"}));
    // Each row links to the one before it; the first to 32 zero bytes.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain c JOIN letter_chain p ON p.letter_id = c.letter_id AND "
                         "p.seq = c.seq - 1 WHERE c.letter_id = $1 AND c.prev_hash = p.row_hash",
                         {id}),
              6);
    // Row 1 has no predecessor, which is why the self join above counts 6 links for 7 rows. Its 32
    // zero bytes read as 64 hex digits.
    EXPECT_EQ(*db().Scalar("SELECT encode(prev_hash, 'hex') FROM letter_chain WHERE letter_id = $1 AND seq = 1", {id}),
              std::string(64, '0'));
    ExpectClean();
    // The narrowed runs must reach the same verdict as the full one, for a letter that is already
    // deleted too.
    ExpectClean({"verify", "--letter", id, "--jobs", "1"});
    ExpectClean({"verify", "--since", "2020-01-01"});
}

// Each way of changing the database behind the service's back is found and named.
TEST_F(LetterChainTest, EveryTamperingIsFoundAndNamed) {
    // Receives the log row in the "log moved" case. From then on it holds a log row its own chain
    // does not know, which the per-letter runs on other letters do not look at.
    const std::string other_letter = Register(http(), false);
    // Each statement is run with two parameters bound, and PostgreSQL rejects a bind whose count
    // differs from what the statement uses. Conditions such as $1 <> '' are there to mention the
    // parameter that is otherwise not needed; they hold for any real id.
    struct Case {
        std::string name;
        std::string sql;       // $1 is the letter, $2 the log row of chain row 3
        std::string expected;  // in the letter's line
    };
    // Changed log fields show up as an altered row 3, while a log row that is deleted or moved
    // away shows up as missing. The forged chain row links properly to row 5 but carries a row
    // hash that was not computed from its content. The swap goes through negative numbers so that
    // no two rows share a seq on the way: 2 and 3 become -2 and -3, then 5 - 2 = 3 and 5 - 3 = 2.
    const std::vector<Case> cases = {
        {"log action",
         "UPDATE letter_incoming_activity_logs SET action_type = 'letter.forged' WHERE id = $2::uuid AND $1 <> ''",
         "row 3 altered"},
        {"log actor", "UPDATE letter_incoming_activity_logs SET actor_user_id = NULL WHERE id = $2::uuid AND $1 <> ''",
         "row 3 altered"},
        {"log department",
         fmt::format("UPDATE letter_incoming_activity_logs SET actor_department_id = '{}' WHERE id = $2::uuid "
                     "AND $1 <> ''",
                     clerk().department_ids[0]),
         "row 3 altered"},
        {"log target",
         "UPDATE letter_incoming_activity_logs SET target_type = 'x', target_id = gen_random_uuid() "
         "WHERE id = $2::uuid AND $1 <> ''",
         "row 3 altered"},
        {"log statuses",
         "UPDATE letter_incoming_activity_logs SET from_status = 'x', to_status = 'done' WHERE id = $2::uuid AND $1 <> "
         "''",
         "row 3 altered"},
        {"log context",
         "UPDATE letter_incoming_activity_logs SET context = '{\"forged\": 1}' WHERE id = $2::uuid AND $1 <> ''",
         "row 3 altered"},
        {"log time",
         "UPDATE letter_incoming_activity_logs SET occurred_at = occurred_at + interval '1 microsecond' "
         "WHERE id = $2::uuid AND $1 <> ''",
         "row 3 altered"},
        {"log moved to another letter",
         fmt::format("UPDATE letter_incoming_activity_logs SET letter_id = '{}' WHERE id = $2::uuid AND $1 <> ''",
                     other_letter),
         "row 3 missing"},
        {"log deleted", "DELETE FROM letter_incoming_activity_logs WHERE id = $2::uuid AND $1 <> ''", "row 3 missing"},
        {"log forged",
         "INSERT INTO letter_incoming_activity_logs (letter_id, action_type, actor_user_id, context, occurred_at) "
         "SELECT $1::uuid, 'status.changed', actor_user_id, '{}', now() FROM letter_incoming_activity_logs "
         "WHERE id = $2::uuid",
         "row inserted after 5"},
        {"chain row forged",
         "INSERT INTO letter_chain (letter_kind, letter_id, seq, state_hash, prev_hash, row_hash, recorded_at) "
         "SELECT letter_kind, letter_id, 6, state_hash, row_hash, sha256(row_hash), now() FROM letter_chain "
         "WHERE letter_id = $1::uuid AND seq = 5 AND $2 <> ''",
         "row 6 altered"},
        {"chain rows swapped",
         "UPDATE letter_chain SET seq = -seq WHERE letter_id = $1::uuid AND seq IN (2, 3) AND $2 <> ''; "
         "UPDATE letter_chain SET seq = 5 + seq WHERE letter_id = $1::uuid AND seq IN (-2, -3) AND $2 <> ''",
         "row 2 altered; row 3 altered"},
        {"subject", "UPDATE letters_incoming SET subject = 'forged' WHERE id = $1::uuid AND $2 <> ''",
         "letter changed outside its history"},
        {"status", "UPDATE letters_incoming SET status = 'done' WHERE id = $1::uuid AND $2 <> ''",
         "letter changed outside its history"},
        {"number", "UPDATE letters_incoming SET letter_number = letter_number || 'X' WHERE id = $1::uuid AND $2 <> ''",
         "letter changed outside its history"},
        {"removal", "UPDATE letters_incoming SET deleted_at = now() WHERE id = $1::uuid AND $2 <> ''",
         "letter changed outside its history"},
        {"attachment added",
         "INSERT INTO letter_incoming_attachments (letter_id, file_url, file_name, file_type) "
         "SELECT $1::uuid, 'http://x/b.pdf', 'b.pdf', 'application/pdf' WHERE $2 <> ''",
         "letter changed outside its history"},
        {"attachment deleted", "DELETE FROM letter_incoming_attachments WHERE letter_id = $1::uuid AND $2 <> ''",
         "letter changed outside its history"},
    };
    // The damage is not undone in this test, so the letters collected here are still broken when
    // the full run at the end looks for them.
    std::vector<std::string> broken;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new letter for each case keeps the findings apart, and the clean verify before the
        // tampering shows that the problem reported afterwards comes from this case's SQL.
        const std::string id = LetterWithHistory();
        ExpectClean({"verify", "--letter", id});
        const std::string log = LogOfRow(id, 3);
        for (std::size_t from = 0; from < c.sql.size();) {  // statements apart, each with both parameters
            // For the last statement find gives npos, which min cuts down to the size; from then
            // becomes size + 2 and the loop ends. Because the split is on "; ", that pair of
            // characters must not occur inside a literal of a case.
            const std::size_t end = std::min(c.sql.find("; ", from), c.sql.size());
            db().Exec(c.sql.substr(from, end - from), {id, log});
            from = end + 2;
        }
        ProcessRun v = Admin({"verify", "--letter", id});
        EXPECT_EQ(v.status, 1) << v.Describe();
        EXPECT_TRUE(Contains(v.out, "letter " + id + ": " + c.expected)) << v.out;
        broken.push_back(id);
    }
    // A full run names every one of them.
    ProcessRun all = Admin({"verify", "--jobs", "3"});
    EXPECT_EQ(all.status, 1) << all.Describe();
    for (const auto& id : broken) EXPECT_TRUE(Contains(all.out, "letter " + id + ": ")) << id << "\n" << all.out;
}

// The two letters are sealed one after the other, so the first seal covers only the first letter
// and the changes of the second letter belong to the last seal. Each tampering is undone before
// the next, as the verify runs here cover the whole database.
TEST_F(LetterChainTest, SealsCoverTheChainsAndTamperedSealsAreFound) {
    const std::string first = LetterWithHistory();
    ProcessRun sealed = Admin({"seal"});
    ASSERT_EQ(sealed.status, 0) << sealed.Describe();
    EXPECT_TRUE(Contains(sealed.out, "(1 letters)")) << sealed.out;
    const std::string second = LetterWithHistory();
    ASSERT_EQ(Admin({"seal"}).status, 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain WHERE seal_id IS NULL"), 0);
    ExpectClean();
    // The first seal is addressed below as this id minus 1, so the two seals must have consecutive
    // ids.
    const std::string last_seal = *db().Scalar("SELECT max(id)::text FROM letter_chain_seals");

    // A chain row appended with a correctly computed hash, claimed to be sealed, is not what the seal says.
    auto head = db().Exec(
        "SELECT encode(row_hash, 'hex'), encode(state_hash, 'hex') FROM letter_chain WHERE letter_id = $1 AND seq = 5",
        {second});
    ASSERT_EQ(head.size(), 1u);
    // Rebuilds the position at the head of the second letter's chain: seq 5, its row hash as the
    // last hash, and its current state hash. NextChainRow then yields a row 6 that links correctly
    // and agrees with the letter as it stands, which leaves the seal as the thing that contradicts
    // it.
    ChainPosition at = NewChain(letter_kind::kIncoming, *ParseUuid(second), *ParseDigestHex(*head[0][1]));
    at.seq = 5;
    at.last = *ParseDigestHex(*head[0][0]);
    // No log id is given, as for a change that wrote no log row, so the activity log needs no
    // matching entry.
    LetterChainRow forged = NextChainRow(at, std::nullopt);
    db().Exec(
        "INSERT INTO letter_chain (letter_kind, letter_id, seq, state_hash, prev_hash, row_hash, recorded_at, "
        "seal_id) VALUES ('incoming', $1, 6, decode($2, 'hex'), decode($3, 'hex'), decode($4, 'hex'), now(), $5)",
        {second, DigestHex(forged.StateHash), DigestHex(forged.PrevHash), DigestHex(forged.RowHash), last_seal});
    ProcessRun v = Admin({"verify"});
    EXPECT_EQ(v.status, 1) << v.Describe();
    EXPECT_TRUE(Contains(v.out, "does not cover letter " + second)) << v.out;
    // The first letter must not be named: the finding has to point at the letter that was changed.
    EXPECT_FALSE(Contains(v.out, "letter " + first)) << v.out;
    db().Exec("DELETE FROM letter_chain WHERE letter_id = $1 AND seq = 6", {second});
    ExpectClean();

    // tamper gets the last seal's id as $1. undo gets the id and the saved row as JSON in $2, and
    // has to mention both, hence its conditions that merely compare a parameter with ''.
    struct Case {
        std::string name;
        std::string tamper;
        std::string undo;
        std::string expected;
    };
    // Keeps the complete seal row as JSON. jsonb_populate_record turns it back into a typed row,
    // so the undo statements can restore hashes and times exactly without listing the table's
    // columns.
    const std::string saved =
        *db().Scalar("SELECT to_jsonb(s)::text FROM letter_chain_seals s WHERE id = $1", {last_seal});
    // A deleted last seal is noticed although no later seal follows it, while a deleted first seal
    // is noticed through the seal after it. Both are undone by inserting the seal's own row again.
    // The changed letter entry needs no saved copy, since its hash can be taken from the chain row
    // with the same letter and seq.
    const std::vector<Case> cases = {
        {"seal hash", "UPDATE letter_chain_seals SET seal_hash = sha256(seal_hash) WHERE id = $1::bigint",
         "UPDATE letter_chain_seals s SET seal_hash = r.seal_hash FROM jsonb_populate_record(NULL::letter_chain_seals, "
         "$2::jsonb) r WHERE s.id = $1::bigint",
         ": altered"},
        {"seal period",
         "UPDATE letter_chain_seals SET period_end = period_end - interval '1 hour' WHERE id = $1::bigint",
         "UPDATE letter_chain_seals s SET period_end = r.period_end FROM "
         "jsonb_populate_record(NULL::letter_chain_seals, "
         "$2::jsonb) r WHERE s.id = $1::bigint",
         ": altered"},
        {"seal deleted", "DELETE FROM letter_chain_seals WHERE id = $1::bigint",
         "INSERT INTO letter_chain_seals SELECT * FROM jsonb_populate_record(NULL::letter_chain_seals, $2::jsonb) "
         "WHERE $1 <> ''",
         "seal #" + last_seal + ": missing"},
        {"first seal deleted", "DELETE FROM letter_chain_seals WHERE id = $1::bigint - 1",
         "INSERT INTO letter_chain_seals SELECT * FROM jsonb_populate_record(NULL::letter_chain_seals, $2::jsonb) "
         "WHERE $1 <> ''",
         "does not follow the seal before it"},
        {"sealed letter changed",
         "UPDATE letter_chain_seal_letters SET row_hash = sha256(row_hash) WHERE seal_id = $1::bigint",
         "UPDATE letter_chain_seal_letters l SET row_hash = c.row_hash FROM letter_chain c WHERE l.seal_id = "
         "$1::bigint "
         "AND c.letter_id = l.letter_id AND c.seq = l.seq AND $2 <> ''",
         "does not cover letter " + second},
    };
    const std::string saved_first =
        *db().Scalar("SELECT to_jsonb(s)::text FROM letter_chain_seals s WHERE id = $1::bigint - 1", {last_seal});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db().Exec(c.tamper, {last_seal});
        ProcessRun t = Admin({"verify"});
        EXPECT_EQ(t.status, 1) << t.Describe();
        EXPECT_TRUE(Contains(t.out, c.expected)) << t.out;
        // The saved row is chosen by the case's name, so renaming "first seal deleted" in the
        // table means changing it here as well. The clean verify that follows proves the undo
        // complete before the next case starts.
        db().Exec(c.undo, {last_seal, c.name == "first seal deleted" ? saved_first : saved});
        ExpectClean();
    }
}

// An installation with letters from before the chains: the migration builds a chain for each from its log
// rows and current state and seals them all as "migration"; the result verifies clean and new changes go on.
TEST_F(LetterChainTest, MigrationBuildsTheChainsOfExistingLetters) {
    const std::string logged = LetterWithHistory();
    // Inserted with SQL instead of through the service, so this letter has neither a log row nor a
    // chain. It stands for a letter whose chain can be built from its current state alone.
    const std::string bare = *db().Scalar(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, received_date) "
        "VALUES ('OLD-1', 'From the old days', 'new', $1, '2020-02-02T02:02:02.5Z') RETURNING id::text",
        {clerk().id});
    // Dropping the tables and forgetting version 9 makes the migrate run below apply that
    // migration again, now with two letters already present.
    db().Exec(
        "DROP TABLE letter_chain, letter_chain_seals, letter_chain_seal_letters; "
        "DELETE FROM schema_migrations WHERE version = 9");
    ProcessRun migrated = Admin({"migrate", "--dir", TestEnv::Require().source_dir + "/db/migrations"});
    ASSERT_EQ(migrated.status, 0) << migrated.Describe();
    EXPECT_TRUE(Contains(migrated.out, "built the chains of 2 letters")) << migrated.out;
    // The letter had 5 chain rows before the tables were dropped. The description change left
    // nothing in the log, so only 4 can be rebuilt.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain WHERE letter_id = $1", {logged}), 4);  // its 4 log rows
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain WHERE letter_id = $1 AND log_id IS NULL", {bare}), 1);
    EXPECT_EQ(*db().Scalar("SELECT name || ' ' || letters FROM letter_chain_seals"), "migration 2");
    ExpectClean();

    // A change through the service must continue the chain that the migration built, and the
    // direct update after it must still be noticed on such a letter.
    ASSERT_EQ(http().Put(std::string(kLetters) + "/" + bare, json::object{{"status", "read"}}).status, 200);
    ExpectClean();
    db().Exec("UPDATE letters_incoming SET subject = 'rewritten' WHERE id = $1", {bare});
    ProcessRun v = Admin({"verify"});
    EXPECT_EQ(v.status, 1) << v.Describe();
    EXPECT_TRUE(Contains(v.out, "letter " + bare + ": letter changed outside its history")) << v.out;
}

// GET .../verify: for holders of audit.read, the same findings as admin verify for one letter.
TEST_F(LetterChainTest, VerifyRouteAnswersTheLettersFindings) {
    // A user of its own, because the fixture's clerk is created without audit.read and serves
    // below as the one who is refused.
    const CreatedUser auditor =
        CreateUser(db(), {.name = "Auditor", .roles = {{.code = "auditor", .permissions = {"audit.read"}}}});
    HttpClient audit = ClientFor(auditor);
    const std::string id = LetterWithHistory();
    const std::string path = std::string(kLetters) + "/" + id + "/verify";

    auto clean = audit.Get(path);
    ASSERT_EQ(clean.status, 200) << clean.Describe();
    const json::value body = clean.Json();
    const auto& data = body.at("data");
    EXPECT_EQ(data.at("valid"), true);
    EXPECT_EQ(data.at("rows"), 5);
    EXPECT_EQ(data.at("problems"), json::array{});
    // Null as long as no seal covers the letter; after the seal run below the same field holds a
    // string.
    EXPECT_TRUE(data.at("sealed_through").is_null());

    ASSERT_EQ(Admin({"seal"}).status, 0);
    const json::value sealed = audit.Get(path).Json();
    EXPECT_TRUE(sealed.at("data").at("sealed_through").is_string()) << sealed;

    // Two kinds of damage at once, to see that both are reported. Row 2 is the attachment upload,
    // and the id of its log row is looked up before the delete runs.
    db().Exec("UPDATE letters_incoming SET subject = 'forged' WHERE id = $1", {id});
    db().Exec("DELETE FROM letter_incoming_activity_logs WHERE id = $1::uuid", {LogOfRow(id, 2)});
    auto broken = audit.Get(path);
    // A broken chain is still a successful answer: the verdict is in the body, with the problems
    // of the rows listed before that of the letter.
    ASSERT_EQ(broken.status, 200) << broken.Describe();
    const json::value broken_body = broken.Json();
    EXPECT_EQ(broken_body.at("data").at("valid"), false);
    EXPECT_EQ(broken_body.at("data").at("problems"),
              (json::array{"row 2 missing", "letter changed outside its history"}));

    EXPECT_EQ(http().Get(path).status, 403);  // the clerk lacks audit.read
    EXPECT_EQ(audit.Get(std::string(kLetters) + "/" + NewId() + "/verify").status, 500);
    EXPECT_EQ(audit.Get(std::string(kLetters) + "/x/verify").status, 400);
}

// Outgoing letters are chained the same way, beside their own register's log.
TEST_F(LetterChainTest, OutgoingLettersAreChainedToo) {
    const CreatedUser head = CreateUser(
        db(), {.departments = {"SEC"}, .roles = {{.code = "head", .permissions = {"letter.outgoing.approve"}}}});
    HttpClient c = ClientFor(head);
    auto draft = c.Post("/api/v1/letters/outgoing", json::object{{"subject", "Reply"}});
    ASSERT_EQ(draft.status, 201) << draft.Describe();
    const std::string id(draft.Json().at("data").at("id").as_string());
    ASSERT_EQ(c.Post("/api/v1/letters/outgoing/" + id + "/approve", json::object{}).status, 200);
    // At least two log rows are expected, for the creation and the approval, without fixing the
    // exact number. The comparison below then asks for one chain row for each of them.
    const long long logs = db().Count("SELECT count(*) FROM letter_outgoing_activity_logs WHERE letter_id = $1", {id});
    EXPECT_GE(logs, 2);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain WHERE letter_kind = 'outgoing' AND letter_id = $1 AND "
                         "log_id IN (SELECT id FROM letter_outgoing_activity_logs)",
                         {id}),
              logs);
    ExpectClean();
    ExpectClean({"verify", "--letter", id});

    db().Exec("UPDATE letters_outgoing SET recipient_name = 'Someone else' WHERE id = $1", {id});
    ProcessRun changed = Admin({"verify"});
    EXPECT_EQ(changed.status, 1) << changed.Describe();
    EXPECT_TRUE(Contains(changed.out, "letter " + id + ": letter changed outside its history")) << changed.out;
    // Null is the value from before the tampering, since the draft was posted with a subject only;
    // the clean verify after it confirms that.
    db().Exec("UPDATE letters_outgoing SET recipient_name = NULL WHERE id = $1", {id});
    ExpectClean();
    db().Exec(
        "UPDATE letter_outgoing_activity_logs SET to_status = 'sent' WHERE letter_id = $1 AND "
        "action_type = 'letter.approved'",
        {id});
    ProcessRun altered = Admin({"verify", "--letter", id});
    EXPECT_EQ(altered.status, 1) << altered.Describe();
    // The approval's row number is not fixed by this test, so the text before and after the number
    // is checked separately.
    EXPECT_TRUE(Contains(altered.out, "letter " + id + ": row ")) << altered.out;
    EXPECT_TRUE(Contains(altered.out, " altered")) << altered.out;
}

// Registrations, updates and dispositions at once through two instances leave chains that verify clean.
TEST_F(LetterChainTest, ConcurrentWritesOverTwoInstancesVerifyClean) {
    // Works on the same database with the same options, so the chains are written by two processes
    // and a lock inside one of them could not keep their rows in order.
    ServerProcess second(db(), Options());
    const std::string shared = Register(http());
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t) {
        // Even threads use the first instance and odd ones the second. (t + i) % 4 puts the
        // threads at different kinds of request at the same moment: thread 1 at i = 2 sends a
        // disposition while thread 2 at i = 2 registers a letter. Of the 200 requests 50 are
        // registrations, and the other 150 all change the shared letter.
        threads.emplace_back([&, t] {
            HttpClient c = t % 2 == 0 ? ClientFor(clerk()) : second.Client();
            // The token has to be signed with the second instance's own secret.
            if (t % 2 != 0) c.SetBearer(MintToken(second.jwt_secret(), clerk()));
            for (int i = 0; i < 25; ++i) {
                int status = 0;
                switch ((t + i) % 4) {
                    case 0:
                        status = c.Post(kLetters, json::object{{"subject", "Concurrent"}}).status;
                        break;
                    case 1:
                        status = c.Put(std::string(kLetters) + "/" + shared,
                                       json::object{{"status", fmt::format("s{}", i % 3)}})
                                     .status;
                        break;
                    case 2:
                        status = c.Put(std::string(kLetters) + "/" + shared,
                                       json::object{{"description", fmt::format("d{}-{}", t, i)}})
                                     .status;
                        break;
                    default:
                        status = c.Post("/api/v1/letters/dispositions/" + shared,
                                        json::object{{"letter_id", shared},
                                                     {"to_department_ids", json::array{clerk().department_ids[1]}}})
                                     .status;
                }
                if (status != 200 && status != 201) ++failures;
            }
        });
    }
    // The threads hold references to locals of this test, so they must end before the counts are
    // read and before those locals go away.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    // Compares two queries instead of expecting a fixed number of rows. A gap in the numbering
    // would show: seqs 1, 2 and 4 give a count of 3 but a maximum of 4.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain WHERE letter_id = $1", {shared}),
              db().Count("SELECT max(seq) FROM letter_chain WHERE letter_id = $1", {shared}));
    ExpectClean({"verify", "--jobs", "4"});
}

// Seals timestamped by an RFC 3161 authority (a local one: openssl ts -reply behind an HTTP responder).
class LetterChainTimestampTest : public LetterChainTest {
protected:
    // Reads tsa_, a member of this class, so it may be called only after the fixture is fully
    // constructed, as in SetUp. The base options are extended and not replaced, which keeps the
    // time zone other than UTC.
    ServerOptions Options() override {
        ServerOptions o = LetterChainTest::Options();
        o.config["audit.tsa-url"] = YamlQuote(tsa_.url());
        o.config["audit.tsa-ca-file"] = YamlQuote(tsa_.ca_file());
        return o;
    }
    LocalTimestampAuthority tsa_;
};

TEST_F(LetterChainTimestampTest, SealsAreTimestampedAndATokenOfAnotherSealIsFound) {
    LetterWithHistory();
    ProcessRun first = Admin({"seal"});
    ASSERT_EQ(first.status, 0) << first.Describe();
    EXPECT_TRUE(Contains(first.out, "timestamped")) << first.out;
    LetterWithHistory();
    ASSERT_EQ(Admin({"seal"}).status, 0);
    // One request for each seal: the authority is asked once per run of the seal command here.
    EXPECT_EQ(tsa_.requests(), 2);
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_chain_seals WHERE tsa_token IS NOT NULL"), 2);
    ExpectClean();

    auto seals = db().Exec(
        "SELECT id::text, encode(seal_hash, 'hex'), encode(tsa_token, 'hex') FROM letter_chain_seals "
        "ORDER BY id");
    ASSERT_EQ(seals.size(), 2u);
    const std::string token = *HexDecode(*seals[0][2]);
    // A token vouches for one hash only. The first seal's token matches that seal and not the
    // second one, and bytes that are no token at all count as no match.
    EXPECT_EQ(TimestampMatches(tsa_.ca_file(), token, *ParseDigestHex(*seals[0][1])), true);
    EXPECT_EQ(TimestampMatches(tsa_.ca_file(), token, *ParseDigestHex(*seals[1][1])), false);
    EXPECT_EQ(TimestampMatches(tsa_.ca_file(), "not a token", *ParseDigestHex(*seals[0][1])), false);

    // The first seal's token stored with the second: a valid token, but not of this seal.
    db().Exec("UPDATE letter_chain_seals SET tsa_token = decode($1, 'hex') WHERE id = $2::bigint",
              {*seals[0][2], *seals[1][0]});
    ProcessRun v = Admin({"verify"});
    EXPECT_EQ(v.status, 1) << v.Describe();
    EXPECT_TRUE(Contains(v.out, ": timestamp does not match seal")) << v.out;
}

// Needs neither the database nor the admin program, hence a plain TEST. The client is checked
// alone against an authority that answers properly and one that answers for a different request.
TEST(TimestampClient, AReplyToAnotherRequestOrFromAnotherSignerIsRefused) {
    LocalTimestampAuthority honest;
    LocalTimestampAuthority other(LocalTimestampAuthority::Mode::kOtherRequest);
    const Digest hash = Sha256("a seal");
    auto token = TimestampClientImpl(honest.url(), honest.ca_file()).Stamp(Context::Background(), hash);
    ASSERT_TRUE(token) << token.error().message();
    EXPECT_EQ(TimestampMatches(honest.ca_file(), *token, hash), true);
    // Signed by another CA than the one configured: refused.
    auto foreign = TimestampClientImpl(honest.url(), other.ca_file()).Stamp(Context::Background(), hash);
    EXPECT_FALSE(foreign);
    // The token itself is genuine and the hash is right; only the trusted CA differs, and that is
    // enough for no match.
    EXPECT_EQ(TimestampMatches(other.ca_file(), *token, hash), false);
    // A properly signed reply for other data (without the nonce): refused.
    auto mismatch = TimestampClientImpl(other.url(), other.ca_file()).Stamp(Context::Background(), hash);
    ASSERT_FALSE(mismatch);
    // The text is checked so that another failure, such as an authority that cannot be reached,
    // does not pass for the refusal meant here.
    EXPECT_TRUE(Contains(mismatch.error().message(), "time-stamp reply refused")) << mismatch.error().message();
}

}  // namespace
}  // namespace kelvora::itest
