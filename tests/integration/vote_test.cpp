/*
 * Drives a running server over HTTP and checks vote events, candidates, ballots and results,
 * reading the database as well where an answer alone proves too little. The fixture creates a user
 * and a client for it before each test; its helpers are then used in the order event, candidate,
 * vote, because each request carries an id returned by an earlier one. Refusals are compared as
 * whole JSON bodies, so an additional or missing field fails the test. Several counts have no
 * filter, so a test relies on starting with empty tables.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

using std::chrono::hours;

// Reads the clock on every call, so two calls with one offset may give different times. A test
// that needs two equal dates must keep one result and use it twice, as RefusedRequests does.
std::string At(std::chrono::hours offset) { return FormatUtc(Now() + offset); }

// Returns the object by value, so it stays valid after the response is gone, even when the
// argument is a temporary. A body without a data member makes at throw, which ends the test;
// checking the status first gives a more readable failure.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

// The entity stays vote_event even for refused candidate and ballot bodies. The inner error_code
// is a string such as "303" while the outer code is the number 400, and the comparison tells the
// two kinds apart.
json::object ValidationBody(std::string_view error, std::string_view code) {
    return json::object{{"error", error},
                        {"message", ""},
                        {"details", {{"entity", "vote_event"}, {"error_code", code}}},
                        {"code", 400}};
}
// gtest builds a new instance for each test, so the user and client are not carried over from one
// test to the next.
class VoteTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // A skip raised in the base SetUp returns only from that function, so this override has to
        // stop by itself before it uses the database.
        if (IsSkipped()) return;
        admin_ = CreateUser(db());
        http_.emplace(ClientFor(admin_));
    }
    // Dereferences without a check, so it may be called only once SetUp has run to its end.
    HttpClient& http() { return *http_; }

    // An event through the API; its window as offsets from now.
    std::string CreateEvent(std::string_view title, hours start = hours(-1), hours end = hours(1)) {
        // With the default offsets the window runs from an hour ago to an hour from now, so the
        // event takes votes during the test. is_active is not sent: a new event is active without
        // it, whereas an update that leaves it out switches the event off.
        auto r = http().Post(
            "/api/v1/vote-events",
            json::object{{"title", title}, {"description", "d"}, {"start_date", At(start)}, {"end_date", At(end)}});
        // ASSERT_EQ returns without a value and does not compile in a function that returns a
        // string, so after a failure here the next line still runs.
        EXPECT_EQ(r.status, 201) << r.Describe();
        return Str(Data(r).at("id"));
    }
    // The event must be active, but its window may have passed. The image URL ends in the name, so
    // a test can predict it.
    std::string CreateCandidate(const std::string& event, std::string_view name) {
        auto r = http().Post(
            "/api/v1/candidates",
            json::object{{"vote_event_id", event}, {"name", name}, {"image_url", "http://img/" + std::string(name)}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return Str(Data(r).at("id"));
    }
    // Hands back the whole response because some callers expect 201 and others 400. The body names
    // no user, so the client passed in decides whose ballot it is.
    HttpResponse Vote(HttpClient& client, const std::string& event, const std::string& candidate) {
        return client.Post("/api/v1/votes", json::object{{"vote_event_id", event}, {"candidate_id", candidate}});
    }

    CreatedUser admin_;
    // Empty until SetUp has created the user that the client is built for.
    std::optional<HttpClient> http_;
};

TEST_F(VoteTest, ListPagesNewestFirst) {
    // No events: an empty page is null and still one page.
    auto r = http().Get("/api/v1/vote-events");
    ASSERT_EQ(r.status, 200) << r.Describe();
    // The request had no query string, so page 1 and limit 10 are the defaults.
    EXPECT_EQ(Data(r),
              (json::object{{"vote_events", nullptr},
                            {"pagination", {{"total_count", 0}, {"page", 1}, {"limit", 10}, {"total_pages", 1}}}}));

    // created_at decides the order; set it apart so it is unambiguous.
    for (int i = 0; i < 25; ++i) CreateEvent("event " + std::to_string(i));
    // substring drops the six characters of "event ", so event 12 is dated twelve minutes back.
    // now() is the same for every row of one statement, which makes event 0 the newest and event
    // 24 the oldest.
    db().Exec("UPDATE vote_events SET created_at = now() - (substring(title from 7)::int * interval '1 minute')");

    struct Case {
        std::string query;
        std::int64_t page, limit, pages;
        std::vector<std::string> titles;  // first and last of the page
    };
    // 25 events at 10 a page make 3 pages, the last holding events 20 to 24. Page 0 and page x
    // become page 1. A limit of 100 is accepted, but 101 and 500 go back to 10 and are not cut
    // down to 100. Page 9 keeps its number although it lies past the end.
    const std::vector<Case> cases = {
        {"?page=1&limit=10", 1, 10, 3, {"event 0", "event 9"}},
        {"?page=3&limit=10", 3, 10, 3, {"event 20", "event 24"}},
        {"?page=0&limit=500", 1, 10, 3, {"event 0", "event 9"}},
        {"?page=x&limit=100", 1, 100, 1, {"event 0", "event 24"}},
        {"?page=2&limit=101", 2, 10, 3, {"event 10", "event 19"}},
        {"?page=9&limit=10", 9, 10, 3, {}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.query);
        auto page = http().Get("/api/v1/vote-events" + tc.query);
        ASSERT_EQ(page.status, 200) << page.Describe();
        auto data = Data(page);
        EXPECT_EQ(
            data.at("pagination"),
            (json::object{{"total_count", 25}, {"page", tc.page}, {"limit", tc.limit}, {"total_pages", tc.pages}}));
        // A page past the end gives null and not an empty array, so as_array below must not be
        // reached.
        if (tc.titles.empty()) {
            EXPECT_EQ(data.at("vote_events"), nullptr);
            continue;
        }
        const auto& events = data.at("vote_events").as_array();
        // The first title shows where the page starts and the last shows its length: page 2 with
        // limit 10 runs from event 10 to event 19.
        EXPECT_EQ(Str(events.front().as_object().at("title")), tc.titles[0]);
        EXPECT_EQ(Str(events.back().as_object().at("title")), tc.titles[1]);
    }
}

// Follows one event from creation through an update that switches it off. The order matters: the
// active listing and the first candidate need the event while it is still active.
TEST_F(VoteTest, EventsAndCandidates) {
    // Active listing with nothing open.
    auto none = http().Get("/api/v1/vote-events/active");
    ASSERT_EQ(none.status, 200) << none.Describe();
    EXPECT_EQ(Data(none), (json::object{{"events", nullptr}, {"count", 0}}));

    auto created = http().Post("/api/v1/vote-events", json::object{{"title", "Board <2030>"},
                                                                   {"description", "yearly"},
                                                                   {"start_date", At(hours(-1))},
                                                                   {"end_date", At(hours(1))}});
    ASSERT_EQ(created.status, 201) << created.Describe();
    // Searches the raw body, because parsing would turn the escapes back into angle brackets and
    // hide the difference. The doubled backslash is C++ notation for the single one in the body.
    EXPECT_NE(created.body.find("Board \\u003c2030\\u003e"), std::string::npos) << created.body;
    auto event = Data(created);
    const std::string id = Str(event.at("id"));
    EXPECT_EQ(event.at("is_active"), true);
    EXPECT_EQ(event.at("is_voting_open"), true);
    // The member is absent here, not null as in an empty listing; it appears once the event is
    // read with a candidate.
    EXPECT_FALSE(event.contains("candidates"));

    CreateEvent("later", hours(5), hours(6));  // active but not yet running: not listed as active
    auto active = Data(http().Get("/api/v1/vote-events/active"));
    EXPECT_EQ(active.at("count"), 1);
    EXPECT_EQ(Str(active.at("events").as_array()[0].as_object().at("id")), id);

    // Candidates of an event carry no vote_count.
    const std::string candidate = CreateCandidate(id, "Alice");
    auto read = Data(http().Get("/api/v1/vote-events/" + id));
    ASSERT_TRUE(read.contains("candidates"));
    // A reference into read, which therefore has to stay alive for the checks below.
    const auto& listed = read.at("candidates").as_array()[0].as_object();
    EXPECT_EQ(Str(listed.at("id")), candidate);
    EXPECT_EQ(Str(listed.at("image_url")), "http://img/Alice");
    EXPECT_FALSE(listed.contains("vote_count"));

    // An update writes every field: leaving out is_active switches the event off.
    auto updated =
        http().Put("/api/v1/vote-events/" + id,
                   json::object{{"title", "Board"}, {"start_date", At(hours(-1))}, {"end_date", At(hours(2))}});
    ASSERT_EQ(updated.status, 200) << updated.Describe();
    EXPECT_EQ(Data(updated).at("is_active"), false);
    EXPECT_EQ(Data(updated).at("description"), "");
    // The update sent no candidates, and Alice is still attached: writing the event's fields does
    // not drop them.
    EXPECT_EQ(Data(updated).at("candidates").as_array().size(), 1u);
    EXPECT_EQ(db().Scalar("SELECT is_active FROM vote_events WHERE id = $1", {id}), "f");
    // Compared with a fresh read, so the update has to report the time exactly as later reads give
    // it.
    EXPECT_EQ(Data(updated).at("updated_at"), Data(http().Get("/api/v1/vote-events/" + id)).at("updated_at"));

    // Candidates need an active event; the window plays no part.
    auto refused = http().Post("/api/v1/candidates", json::object{{"vote_event_id", id}, {"name", "Bob"}});
    // The event is inside its window, so the update that switched it off is what causes the
    // refusal.
    EXPECT_EQ(refused.status, 500) << refused.Describe();
    EXPECT_EQ(refused.Json(), ErrorBody("cannot add candidates to inactive vote event", 500));
    // Ended four hours ago but still active, so adding a candidate succeeds.
    const std::string ended = CreateEvent("ended", hours(-5), hours(-4));
    CreateCandidate(ended, "Carol");

    // Deleting takes the row; an unknown id answers the same.
    for (const std::string& target : {ended, NewId()}) {
        // The first round deletes an event that still has Carol, so an attached candidate must not
        // block the deletion.
        auto del = http().Delete("/api/v1/vote-events/" + target);
        ASSERT_EQ(del.status, 200) << del.Describe();
        EXPECT_EQ(Data(del), (json::object{{"message", "Vote event deleted successfully"}}));
    }
    // The answer is the same with or without a matching row, so only the table can show that the
    // event is gone.
    EXPECT_EQ(db().Count("SELECT count(*) FROM vote_events WHERE id = $1", {ended}), 0);
}

// The cases also fix the order of the checks on an update: a bad id is reported before an
// unreadable body, the body before the dates, and the dates before the lookup of the event.
TEST_F(VoteTest, RefusedRequests) {
    const std::string unknown = NewId();
    // Using now for both ends gives equal dates, which are refused: the end must lie strictly
    // after the start.
    const std::string later = At(hours(1)), now = At(hours(0));
    struct Case {
        const char* method;
        std::string target;
        std::string body;
        int status;
        json::object answer;
    };
    // A date without a time makes the body invalid, while leaving out both dates is answered like
    // equal dates. An unknown event gives 500 when it is read, updated or given a candidate, but
    // 400 when it is voted in.
    const std::vector<Case> cases = {
        {"POST", "/api/v1/vote-events", R"({"title":"x","start_date":"2030-01-01","end_date":"2030-01-02"})", 400,
         ValidationBody("Invalid request body", "303")},
        {"POST", "/api/v1/vote-events", R"({"title":)", 400, ValidationBody("Invalid request body", "303")},
        {"POST", "/api/v1/vote-events", "{\"title\":\"x\",\"start_date\":\"" + now + "\",\"end_date\":\"" + now + "\"}",
         500, ErrorBody("end date must be after start date", 500)},
        {"POST", "/api/v1/vote-events", R"({"title":"no dates"})", 500,
         ErrorBody("end date must be after start date", 500)},
        {"GET", "/api/v1/vote-events/nope", "", 400, ValidationBody("Invalid event ID", "310")},
        {"GET", "/api/v1/vote-events/" + unknown, "", 500, ErrorBody("record not found", 500)},
        {"PUT", "/api/v1/vote-events/nope", "not json", 400, ValidationBody("Invalid event ID", "310")},
        {"PUT", "/api/v1/vote-events/" + unknown, "not json", 400, ValidationBody("Invalid request body", "303")},
        {"PUT", "/api/v1/vote-events/" + unknown, "{\"start_date\":\"" + now + "\",\"end_date\":\"" + later + "\"}",
         500, ErrorBody("record not found", 500)},
        {"PUT", "/api/v1/vote-events/" + unknown, "{}", 500, ErrorBody("end date must be after start date", 500)},
        {"DELETE", "/api/v1/vote-events/nope", "", 400, ValidationBody("Invalid event ID", "310")},
        {"POST", "/api/v1/candidates", R"({"vote_event_id":"nope"})", 400,
         ValidationBody("Invalid request body", "303")},
        {"POST", "/api/v1/candidates", R"({"name":"orphan"})", 500, ErrorBody("record not found", 500)},
        {"POST", "/api/v1/votes", R"({"vote_event_id":5})", 400, ValidationBody("Invalid request body", "303")},
        {"POST", "/api/v1/votes", "{\"vote_event_id\":\"" + unknown + "\"}", 400, ErrorBody("record not found", 400)},
        {"GET", "/api/v1/vote-events/nope/results", "", 400, ValidationBody("Invalid event ID", "310")},
        {"GET", "/api/v1/vote-events/nope/vote-status", "", 400, ValidationBody("Invalid event ID", "310")},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.body);
        auto r = http().Request(tc.method, tc.target, tc.body);
        // A wrong status ends the whole table, while a wrong body is recorded and the next case
        // still runs.
        ASSERT_EQ(r.status, tc.status) << r.Describe();
        EXPECT_EQ(r.Json(), tc.answer);
    }
    // No refused creation may leave a row behind. This holds only while the test creates no event
    // of its own.
    EXPECT_EQ(db().Count("SELECT count(*) FROM vote_events"), 0);
}

// Three users vote for a, and a fourth votes in board for a candidate of other. Stored and counted
// ballots then differ, 4 against 3, and the later checks build on that difference.
TEST_F(VoteTest, BallotsAndResults) {
    const std::string board = CreateEvent("board");
    const std::string a = CreateCandidate(board, "A");
    const std::string b = CreateCandidate(board, "B");
    const std::string other = CreateEvent("other");
    const std::string foreign = CreateCandidate(other, "X");

    std::vector<CreatedUser> voters;
    for (int i = 0; i < 4; ++i) voters.push_back(CreateUser(db()));
    for (int i = 0; i < 3; ++i) {
        HttpClient voter = ClientFor(voters[i]);
        auto r = Vote(voter, board, a);
        ASSERT_EQ(r.status, 201) << r.Describe();
        auto vote = Data(r);
        EXPECT_EQ(Str(vote.at("user_id")), voters[i].id);
        EXPECT_EQ(Str(vote.at("candidate_id")), a);
        EXPECT_TRUE(vote.at("created_at").is_string());
        EXPECT_EQ(
            db().Count("SELECT count(*) FROM votes WHERE id = $1 AND user_id = $2", {Str(vote.at("id")), voters[i].id}),
            1);
    }
    // A vote naming another event's candidate is stored and counts nowhere.
    HttpClient fourth = ClientFor(voters[3]);
    ASSERT_EQ(Vote(fourth, board, foreign).status, 201);
    EXPECT_EQ(db().Count("SELECT count(*) FROM votes WHERE vote_event_id = $1", {board}), 4);

    auto results = http().Get("/api/v1/vote-events/" + board + "/results");
    ASSERT_EQ(results.status, 200) << results.Describe();
    auto data = Data(results);
    EXPECT_EQ(Str(data.at("vote_event_id")), board);
    EXPECT_EQ(data.at("total_votes"), 3);
    // Keyed by id so that the order of candidates does not matter. Candidate b has no votes and
    // must still be listed, with 0.
    std::map<std::string, std::int64_t> counts;
    for (const auto& c : data.at("candidates").as_array()) {
        counts[Str(c.as_object().at("id"))] = c.as_object().at("vote_count").as_int64();
    }
    EXPECT_EQ(counts, (std::map<std::string, std::int64_t>{{a, 3}, {b, 0}}));

    auto elsewhere = Data(http().Get("/api/v1/vote-events/" + other + "/results"));
    // Counting by candidate alone would give 1 here, because the fourth ballot names X but was
    // cast in board.
    EXPECT_EQ(elsewhere.at("total_votes"), 0);
    EXPECT_EQ(elsewhere.at("candidates").as_array()[0].as_object().at("vote_count"), 0);

    // Results for an unknown id are an empty tally, whereas reading the event itself fails with
    // "record not found".
    auto nothing = Data(http().Get("/api/v1/vote-events/" + NewId() + "/results"));
    EXPECT_EQ(nothing.at("candidates"), nullptr);
    EXPECT_EQ(nothing.at("total_votes"), 0);

    // Status follows the caller; the voter of the foreign candidate has voted in this event.
    auto status = [&](HttpClient& client, const std::string& event) {
        auto r = client.Get("/api/v1/vote-events/" + event + "/vote-status");
        EXPECT_EQ(r.status, 200) << r.Describe();
        return Data(r).at("has_voted").as_bool();
    };
    EXPECT_TRUE(status(fourth, board));
    EXPECT_FALSE(status(fourth, other));
    // The admin created both events but has cast no vote.
    EXPECT_FALSE(status(http(), board));

    // A second vote is refused whatever it names; the same user may vote elsewhere.
    server().MarkLogs();
    // Candidate b does belong to board, so the earlier ballot is the only ground for refusal.
    auto again = Vote(fourth, board, b);
    ASSERT_EQ(again.status, 400) << again.Describe();
    EXPECT_EQ(again.Json(), ErrorBody("user has already voted for this event", 400));
    EXPECT_EQ(Vote(fourth, other, foreign).status, 201);
    // Matched by message alone; level and error are checked afterwards, so a wrong one shows as a
    // mismatch and not as a missing line.
    auto line = server().WaitForLog([](const json::object& l) {
        return Field(l, "msg") == "VoteEventHandler::SubmitVote -> Failed to submit vote";
    });
    ASSERT_TRUE(line);
    EXPECT_EQ(Field(*line, "level"), "error");
    EXPECT_EQ(Field(*line, "error"), "user has already voted for this event");
    EXPECT_TRUE(server().WaitForLog([](const json::object& l) {
        return Field(l, "msg").starts_with("VoteEventHandler::SubmitVote -> Successfully submitted vote = {ID:");
    }));
}

TEST_F(VoteTest, VotingOutsideTheWindowOrInInactiveEvents) {
    const std::string upcoming = CreateEvent("upcoming", hours(1), hours(2));
    const std::string over = CreateEvent("over", hours(-2), hours(-1));
    const std::string off = CreateEvent("off");
    // This event was created active and inside its window, so is_active is the one thing that
    // closes it.
    ASSERT_EQ(
        http()
            .Put("/api/v1/vote-events/" + off,
                 json::object{
                     {"title", "off"}, {"start_date", At(hours(-1))}, {"end_date", At(hours(1))}, {"is_active", false}})
            .status,
        200);
    for (const std::string& event : {upcoming, over, off}) {
        SCOPED_TRACE(event);
        // This id belongs to no candidate, yet the answer must speak of the closed event.
        const std::string candidate = NewId();
        auto r = Vote(http(), event, candidate);
        ASSERT_EQ(r.status, 400) << r.Describe();
        EXPECT_EQ(r.Json(), ErrorBody("voting is not open for this event", 400));
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM votes"), 0);
}

// A ballot stopped by the index must get the same answer as one stopped by the earlier check, so
// the losing requests may not show a database error.
TEST_F(VoteTest, ConcurrentVotesOfOneUserGiveExactlyOneBallot) {
    const std::string event = CreateEvent("race");
    // Hold every insert a moment so that the requests all pass the has-voted check before any vote is
    // committed: the unique index alone must then keep the one ballot.
    db().Exec(
        "CREATE FUNCTION hold_vote() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.2); RETURN NEW; "
        "END $$;"
        "CREATE TRIGGER hold_vote BEFORE INSERT ON votes FOR EACH ROW EXECUTE FUNCTION hold_vote();");
    // Votes alternate between A and B, so the limit must hold per user and event, whichever
    // candidate is named.
    std::vector<std::string> candidates{CreateCandidate(event, "A"), CreateCandidate(event, "B")};
    // All clients carry this one token and so act as the same user.
    const std::string token = MintToken(server().jwt_secret(), admin_);

    constexpr int kVoters = 20;
    std::vector<HttpClient> clients;
    for (int i = 0; i < kVoters; ++i) {
        clients.emplace_back(server().port());
        clients.back().SetBearer(token);
        // Open the connection now, so that the votes leave together.
        ASSERT_EQ(clients.back().Get("/api/v1/vote-events/" + event + "/vote-status").status, 200);
    }
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<HttpResponse> answers(kVoters);
    std::atomic<int> ready{0};
    // Filled only after the loop above, whose ASSERT can leave the function: destroying a joinable
    // thread on the way out would terminate the program.
    std::vector<std::thread> threads;
    for (int i = 0; i < kVoters; ++i) {
        // i is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Each thread counts itself in and spins until all twenty have arrived. With fewer
            // threads than kVoters the wait would not end.
            ++ready;
            while (ready.load() < kVoters) std::this_thread::yield();
            answers[i] = Vote(clients[i], event, candidates[i % 2]);
        });
    }
    for (auto& t : threads) t.join();

    int created = 0;
    for (const auto& r : answers) {
        if (r.status == 201) {
            ++created;
            continue;
        }
        EXPECT_EQ(r.status, 400) << r.Describe();
        EXPECT_EQ(r.Json(), ErrorBody("user has already voted for this event", 400));
    }
    EXPECT_EQ(created, 1);
    // The row count and the tally must both be 1, so a refused vote has left nothing behind.
    EXPECT_EQ(db().Count("SELECT count(*) FROM votes WHERE user_id = $1", {admin_.id}), 1);
    EXPECT_EQ(Data(http().Get("/api/v1/vote-events/" + event + "/results")).at("total_votes"), 1);
}

}  // namespace
}  // namespace kelvora::itest
