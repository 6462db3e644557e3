// Full-text search over both registers: what the documents hold, the web search syntax, ranking,
// highlights, counting and refusals, over real HTTP and PostgreSQL.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

constexpr const char* kIncoming = "/api/v1/letters/incoming";
constexpr const char* kOutgoing = "/api/v1/letters/outgoing";

// Percent-encodes every byte that isalnum or the four listed marks do not accept, so spaces,
// quotes, slashes and ampersands stay inside one query parameter. It works on bytes, not
// characters: a UTF-8 é goes out as %C3%A9, and a double quote as %22.
std::string QueryEscape(std::string_view text) {
    std::string out;
    // The bytes are read as unsigned char because std::isalnum is undefined for negative values,
    // which a plain char can hold for non-ASCII text.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) != 0 || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
            out += static_cast<char>(ch);
        } else {
            out += fmt::format("%{:02X}", ch);
        }
    }
    return out;
}

// Throws when the answer is not an object or has no "data" member, so callers check the status
// first. The object is returned by value and can outlive the response.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

// The helpers build on each other: Ids calls Found, which calls Search. They check with EXPECT
// rather than ASSERT because a fatal assertion can only be used in a function returning void;
// after a failure they return something empty and the test goes on.
class SearchTest : public ClerkServerTest {
protected:
    std::string Register(json::object body) {
        auto r = http().Post(kIncoming, body);
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // The extra text is appended unescaped, so it must start with "&" and already be valid in a
    // URL.
    HttpResponse Search(std::string_view q, std::string_view extra = "") {
        return http().Get("/api/v1/search?q=" + QueryEscape(q) + std::string(extra));
    }
    json::object Found(std::string_view q, std::string_view extra = "") {
        auto r = Search(q, extra);
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.status == 200 ? Data(r) : json::object{};
    }
    // The ids of the matches, in the answer's order.
    std::vector<std::string> Ids(std::string_view q, std::string_view extra = "") {
        std::vector<std::string> ids;
        auto data = Found(q, extra);
        // Found returns an empty object after a failed request, and at() would throw on it.
        if (!data.contains("results")) return ids;
        for (const auto& hit : data.at("results").as_array()) {
            ids.push_back(Str(hit.at("letter").at("id")));
        }
        return ids;
    }
};

// Nothing waits or retries between a write and the search after it, so a search document refreshed
// some time later would fail here.
TEST_F(SearchTest, EveryFieldOfALetterIsFoundAsSoonAsItsChangeCommits) {
    // The institution is a row of its own, and the letter carries only its id. The "perikanan"
    // case therefore passes only if the sender's name is brought into the letter's document.
    const std::string ministry = *db().Scalar(
        "INSERT INTO institutions(name, type, address) VALUES ('Kementerian Perikanan', 'gov', 'x') RETURNING id");
    // Each field gets a word that occurs nowhere else in the two letters, so a one-word case that
    // fails points at one field.
    const std::string a = Register({{"subject", "Permohonan data nelayan"},
                                    {"reference_number", "REF-889/KP/2027"},
                                    {"description", "Lampiran berisi laporan triwulan"},
                                    {"sender_institution_id", ministry}});
    const std::string b = Register({{"subject", "Invitation to the café résumé workshop"}});
    EXPECT_EQ(
        http().Post("/api/v1/letters/discussions/" + a, json::object{{"message", "tolong segera dijawab"}}).status,
        201);

    struct Case {
        const char* q;
        std::vector<std::string> ids;
    };
    // Letter b shares no word with a. That is why "nelayan OR workshop" needs both ids, while
    // "data -nelayan" finds nothing: the only letter with "data" is also the one excluded.
    const std::vector<Case> cases = {
        {"nelayan", {a}},                 // subject
        {"REF-889/KP/2027", {a}},         // reference number
        {"perikanan", {a}},               // sender institution
        {"triwulan", {a}},                // description
        {"segera", {a}},                  // discussion
        {"resume cafe", {b}},             // accents folded both ways
        {"RÉSUMÉ", {b}},                  // and case
        {"\"data nelayan\"", {a}},        // phrase
        {"\"nelayan data\"", {}},         // the phrase's order matters
        {"nelayan OR workshop", {a, b}},  // either
        {"data -nelayan", {}},            // exclusion
        {"workshop -nelayan", {b}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.q);
        auto ids = Ids(tc.q);
        // Compared as sets, since the order of the matches is a matter of ranking and is tested
        // separately.
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), std::set<std::string>(tc.ids.begin(), tc.ids.end()));
    }

    // An update and a deletion change what is found in the same transaction.
    ASSERT_EQ(http().Put(std::string(kIncoming) + "/" + b, json::object{{"subject", "Undangan lokakarya"}}).status,
              200);
    // The old subject's word must be gone as well: a refresh that only added words would still
    // find b here.
    EXPECT_TRUE(Ids("workshop").empty());
    EXPECT_EQ(Ids("lokakarya"), std::vector<std::string>{b});
    ASSERT_EQ(http().Delete(std::string(kIncoming) + "/" + b).status, 200);
    EXPECT_TRUE(Ids("lokakarya").empty());
}

// Writers racing on one letter's discussions and fields all succeed, and the document holds every
// committed word: each refresh reads what the one before it committed.
TEST_F(SearchTest, ConcurrentChangesToOneLetterAllSucceedAndLeaveItsDocumentCurrent) {
    const std::string letter = Register({{"subject", "Rapat koordinasi"}});
    const std::string discussions = "/api/v1/letters/discussions/" + letter;
    constexpr int kWriters = 6;
    constexpr int kRounds = 8;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kWriters; ++t) {
        // The writer's number is captured by value because the loop changes t while the threads
        // run. The rest is captured by reference, which holds because all threads are joined
        // before those variables go out of scope.
        threads.emplace_back([&, t] {
            HttpClient c = ClientFor(clerk_);
            for (int i = 0; i < kRounds; ++i) {
                // Writer and round make every word unique: writer 3 in round 5 posts "draft3x5"
                // and then edits it to "pesan3x5", so a lost or stale refresh can be seen for that
                // very message.
                auto posted = c.Post(discussions, json::object{{"message", fmt::format("draft{}x{}", t, i)}});
                if (posted.status != 201) {
                    // A non-fatal failure keeps this writer running; without a 201 there is no id
                    // to edit, so the round is skipped.
                    ADD_FAILURE() << posted.Describe();
                    ++failures;
                    continue;
                }
                // Edited at once, while the others still write theirs.
                auto edited = c.Put(discussions + "/" + Str(Data(posted).at("id")),
                                    json::object{{"message", fmt::format("pesan{}x{}", t, i)}});
                auto changed = c.Put(std::string(kIncoming) + "/" + letter,
                                     json::object{{"description", fmt::format("catatan{}x{}", t, i)}});
                for (const auto* r : {&edited, &changed}) {
                    if (r->status != 200) {
                        ADD_FAILURE() << r->Describe();
                        ++failures;
                    }
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);

    // Every message as last written is in the document, no draft is, and so is the last description.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_discussions WHERE letter_id = $1", {letter}),
              kWriters * kRounds);
    // A message is counted only if the letter's document matches the query made from its text.
    // With 6 writers and 8 rounds the count must be 48, and one message overwritten by a stale
    // refresh would make it 47.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letter_incoming_discussions d JOIN letter_search_documents s "
                         "ON s.letter_kind = 'incoming' AND s.letter_id = d.letter_id "
                         "WHERE d.letter_id = $1 AND s.document @@ to_tsquery('public.letter_search', d.message)",
                         {letter}),
              kWriters * kRounds);
    // Which writer's description was committed last is not predictable, so it is read back from
    // the table and then searched for.
    const std::string description = *db().Scalar("SELECT description FROM letters_incoming WHERE id = $1", {letter});
    EXPECT_EQ(Ids(description), std::vector<std::string>{letter});
    // Looks for the first draft of each writer, draft0x0 to draft5x0.
    for (int t = 0; t < kWriters; ++t) EXPECT_TRUE(Ids(fmt::format("draft{}x0", t)).empty());
}

TEST_F(SearchTest, ResultsAreRankedEscapedAndFilteredByRegister) {
    // The subject combines a search word with angle brackets, an ampersand and quotes, so one
    // highlight shows both marking and escaping.
    const std::string in_subject = Register({{"subject", "Budget <b>draft</b> & \"plan\" for harbour"}});
    const std::string in_description = Register({{"subject", "Other matter"}, {"description", "the harbour budget"}});
    auto outgoing = http().Post(kOutgoing, json::object{{"subject", "Reply on harbour dredging"}});
    ASSERT_EQ(outgoing.status, 201) << outgoing.Describe();
    const std::string out_id = Str(Data(outgoing).at("id"));

    // The subject weighs more than the description.
    EXPECT_EQ(Ids("budget"), (std::vector<std::string>{in_subject, in_description}));

    auto data = Found("budget", "&kind=incoming&limit=1");
    const auto& hit = data.at("results").as_array().at(0).as_object();
    // Keys keeps the order of the answer, so this fixes the order of the members as well as their
    // names.
    EXPECT_EQ(Keys(hit), (std::vector<std::string>{"kind", "letter", "rank", "highlights"}));
    EXPECT_EQ(Str(hit.at("kind")), "incoming");
    EXPECT_EQ(Keys(hit.at("letter")), (std::vector<std::string>{"id", "letter_number", "subject", "status", "date"}));
    EXPECT_GT(hit.at("rank").to_number<double>(), 0.0);
    // The match is marked in the subject's own spelling, "Budget", though the query was in lower
    // case. The letter's own markup comes out as entities, which leaves the mark tags as the only
    // real tags in the text.
    EXPECT_EQ(Str(hit.at("highlights").at("subject")),
              "<mark>Budget</mark> &lt;b&gt;draft&lt;/b&gt; &amp; &#34;plan&#34; for harbour");
    const auto& page = data.at("pagination").as_object();
    // The limit of 1 shortens the page, not the count: both budget letters are still counted.
    EXPECT_EQ(page.at("total_count").as_int64(), 2);
    // For an exact count the member is absent, not false.
    EXPECT_FALSE(page.contains("total_is_lower_bound"));

    // Three letters mention the harbour, two incoming and one outgoing, so the filtered sizes must
    // add up to the unfiltered one.
    EXPECT_EQ(Ids("harbour", "&kind=outgoing"), std::vector<std::string>{out_id});
    EXPECT_EQ(Ids("harbour", "&kind=incoming").size(), 2u);
    EXPECT_EQ(Ids("harbour").size(), 3u);
    // The outgoing letter was posted without a status, and is expected to be found as a draft and
    // not as sent.
    EXPECT_EQ(Ids("harbour", "&kind=outgoing&status=draft"), std::vector<std::string>{out_id});
    EXPECT_TRUE(Ids("harbour", "&kind=outgoing&status=sent").empty());
}

TEST_F(SearchTest, CountsExactlyUpToTenThousandMatches) {
    // One row more than the counting limit, inserted by SQL to avoid 10001 requests. The search
    // must find them although no letter route handled them.
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, updated_at) "
        "SELECT 'N-' || g, 'Circular number ' || g, 'new', $1, now(), now() FROM generate_series(1, 10001) g",
        {clerk_.id});
    auto page = Found("circular").at("pagination").as_object();
    // With 10001 matches the count stops at 10000, and the flag tells the reader that there may be
    // more.
    EXPECT_EQ(page.at("total_count").as_int64(), 10000);
    EXPECT_TRUE(page.at("total_is_lower_bound").as_bool());
    // Both terms must match, and as whole words: only "Circular number 77" qualifies, not 770 or
    // 1077.
    auto one = Found("circular 77").at("pagination").as_object();
    EXPECT_EQ(one.at("total_count").as_int64(), 1);
}

TEST_F(SearchTest, AQueryWithoutTermsOrAWrongParameterIsRefused) {
    Register({{"subject", "Anything"}});
    // The third row holds operators but no word to search for, so it is refused like an empty
    // query. It has to be escaped, or its raw "&" would end the parameter early.
    ExpectRefusals(http(), {
                               {"GET", "/api/v1/search", "", 400, "invalid query"},
                               {"GET", "/api/v1/search?q=", "", 400, "invalid query"},
                               {"GET", "/api/v1/search?q=" + QueryEscape("- ! &"), "", 400, "invalid query"},
                               {"GET", "/api/v1/search?q=x&kind=drafts", "", 400, "invalid kind"},
                               {"GET", "/api/v1/search?q=x&from=yesterday", "", 400, "invalid from"},
                           });
    // This client has not signed in. The query itself is valid, so the 401 can only come from the
    // missing sign-in.
    HttpClient anonymous(server().port());
    EXPECT_EQ(anonymous.Get("/api/v1/search?q=anything").status, 401);
}

TEST_F(SearchTest, ProbableDuplicatesOfALetterAndOfARegistrationNotYetSent) {
    const std::string ministry =
        *db().Scalar("INSERT INTO institutions(name, type, address) VALUES ('Ministry', 'gov', 'x') RETURNING id");
    const std::string agency =
        *db().Scalar("INSERT INTO institutions(name, type, address) VALUES ('Agency', 'gov', 'x') RETURNING id");
    const std::string original = Register({{"subject", "Request for fishery statistics 2026"},
                                           {"reference_number", "B-17/2027"},
                                           {"sender_institution_id", ministry},
                                           {"received_date", "2027-01-10T09:00:00Z"}});
    // By post and again by e-mail: the same sender and reference, a slightly different subject.
    const std::string by_mail = Register({{"subject", "Request for fishery statistics 2026."},
                                          {"reference_number", "b-17/2027"},
                                          {"sender_institution_id", ministry},
                                          {"received_date", "2027-01-12T09:00:00Z"}});
    // The same subject within 14 days from another sender without a reference.
    const std::string same_subject = Register({{"subject", "Request for fishery statistic 2026"},
                                               {"sender_institution_id", agency},
                                               {"received_date", "2027-01-20T09:00:00Z"}});
    // Not duplicates: the same subject months later, the same reference from another sender, another subject.
    const std::string later =
        Register({{"subject", "Request for fishery statistics 2026"}, {"received_date", "2027-04-01T09:00:00Z"}});
    Register({{"subject", "Budget"},
              {"reference_number", "B-17/2027"},
              {"sender_institution_id", agency},
              {"received_date", "2027-01-10T09:00:00Z"}});
    // Dated one day after the original with an identical subject, so nothing but its deletion
    // keeps it out of the results.
    const std::string deleted =
        Register({{"subject", "Request for fishery statistics 2026"}, {"received_date", "2027-01-11T09:00:00Z"}});
    ASSERT_EQ(http().Delete(std::string(kIncoming) + "/" + deleted).status, 200);

    // Turns the answer into a map from letter id to reasons: the order of the letters is ignored,
    // the order of the reasons is not.
    auto reasons = [](const json::object& data) {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& item : data.at("letters").as_array()) {
            std::vector<std::string> why;
            for (const auto& r : item.at("reasons").as_array()) why.push_back(Str(r));
            out[Str(item.at("letter").at("id"))] = why;
            EXPECT_LE(item.at("similarity").to_number<double>(), 1.0);
        }
        return out;
    };
    auto of_original = http().Get(std::string(kIncoming) + "/" + original + "/similar");
    ASSERT_EQ(of_original.status, 200) << of_original.Describe();
    // The maps must be equal, so an extra letter fails too, including the original reported as its
    // own duplicate.
    EXPECT_EQ(reasons(Data(of_original)), (std::map<std::string, std::vector<std::string>>{
                                              {by_mail, {"same_reference", "similar_subject"}},
                                              {same_subject, {"similar_subject"}},
                                          }));

    // The same rules for a body not registered; nothing is stored.
    const std::int64_t letters = std::stoll(*db().Scalar("SELECT count(*) FROM letters_incoming"));
    // The date is months after every registered letter, so only the reference can match. The
    // agency's "Budget" letter has the same subject and reference, but it is 142 days away and
    // from another sender, so it must not appear.
    auto draft =
        http().Post(std::string(kIncoming) + "/similar", json::object{{"subject", "Budget"},
                                                                      {"reference_number", "B-17/2027"},
                                                                      {"sender_institution_id", ministry},
                                                                      {"received_date", "2027-06-01T09:00:00Z"}});
    ASSERT_EQ(draft.status, 200) << draft.Describe();
    EXPECT_EQ(reasons(Data(draft)), (std::map<std::string, std::vector<std::string>>{
                                        {original, {"same_reference"}},
                                        {by_mail, {"same_reference"}},
                                    }));
    EXPECT_EQ(std::stoll(*db().Scalar("SELECT count(*) FROM letters_incoming")), letters);
    // A body with only a subject is accepted, and no match is an empty list with status 200, not
    // an error.
    auto nothing = http().Post(std::string(kIncoming) + "/similar", json::object{{"subject", "Entirely new matter"}});
    ASSERT_EQ(nothing.status, 200) << nothing.Describe();
    EXPECT_TRUE(Data(nothing).at("letters").as_array().empty());

    EXPECT_EQ(http().Get(std::string(kIncoming) + "/" + deleted + "/similar").status, 404);
}

}  // namespace
}  // namespace kelvora::itest
