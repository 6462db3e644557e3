/*
 * Runs the real vote event service, and for the ballot routes the real handler, on top of a
 * repository held in memory. Tests put events, candidates and votes straight into that repository,
 * call the service, and then check both the answer and what the repository was asked to do. The
 * service tests also own the clock: assigning now moves the time the service sees. The handler
 * tests capture log lines, so they can check the answer and the logging of a refusal together.
 */
#include "internal/service/vote_event_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context_info.hpp"
#include "internal/handler/vote_event_handler.hpp"
#include "internal/logger/app_logger.hpp"

namespace kelvora {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;

// Storage in memory, with the calls the rules make recorded and failures that a test can inject.
class FakeVoteEventRepository final : public VoteEventRepository {
public:
    // Mutable because the repository interface is const throughout, while the fake has to record
    // what its const methods do.
    mutable std::map<Uuid, VoteEvent> events;
    // Kept apart from the events, as rows of a table would be; GetByID joins them on.
    // CreateCandidate does not add to this list, so tests fill it themselves.
    std::vector<Candidate> candidates;
    std::vector<Vote> votes;

    std::optional<Error> submit_error;  // returned by SubmitVote instead of storing
    // Counters let a test show that a refused request never reached storage, which the error
    // message alone would not prove.
    mutable int creates = 0;
    mutable int gets = 0;
    mutable int saves = 0;
    mutable int inserted_votes = 0;
    // The time the service last passed to GetActiveEvents; empty until then.
    mutable std::optional<Time> active_at;
    mutable std::optional<std::pair<std::int64_t, std::int64_t>> listed;  // limit, offset
    std::int64_t total = 0;

    // BeforeCreate prepares the record as storage would before an insert. The event is not kept in
    // the map, so a created event cannot be read back through GetByID.
    Status Create(const Context&, VoteEvent& e) const override {
        ++creates;
        BeforeCreate(e);
        return {};
    }
    // Works on a copy: matching candidates are appended to it in the order they were added, and
    // the stored event stays as it was. An unknown id gives the "record not found" error that
    // several tests expect to see passed through the service.
    Result<VoteEvent> GetByID(const Context&, const Uuid& id) const override {
        ++gets;
        auto it = events.find(id);
        if (it == events.end()) return Fail(Error::NotFound());
        VoteEvent e = it->second;
        for (const auto& c : candidates) {
            if (c.VoteEventID == id) e.Candidates.push_back(c);
        }
        return e;
    }
    Result<std::vector<VoteEvent>> GetActiveEvents(const Context&, const Time& now) const override {
        active_at = now;
        std::vector<VoteEvent> out;
        for (const auto& [id, e] : events) {
            // Both bounds are included here, while the service's voting window leaves them out. An
            // event exactly at its end is therefore listed but closed.
            if (e.IsActive && e.StartDate <= now && e.EndDate >= now) out.push_back(e);
        }
        return out;
    }
    // Returns no events whatever is stored; only the arguments and the injected total matter to
    // the paging test.
    Result<VoteEventPage> List(const Context&, std::int64_t limit, std::int64_t offset) const override {
        listed.emplace(limit, offset);
        return VoteEventPage{{}, total};
    }
    // Stores whatever it is given, even under an unknown id, so a missing record can only be
    // reported by the read that comes before it.
    Status Update(const Context&, VoteEvent& e) const override {
        ++saves;
        events[e.ID] = e;
        return {};
    }
    Status Delete(const Context&, const Uuid&) const override { return {}; }
    Status CreateCandidate(const Context&, Candidate& c) const override {
        BeforeCreate(c);
        return {};
    }
    // Compares user and event but not the candidate, which is what makes a vote for a second
    // candidate a repeat.
    Result<bool> HasUserVoted(const Context&, const Uuid& user, const Uuid& event) const override {
        for (const auto& v : votes) {
            if (v.UserID == user && v.VoteEventID == event) return true;
        }
        return false;
    }
    // The injected error returns before the counter, so inserted_votes counts accepted votes only.
    // An accepted vote is not added to votes; a test that needs an earlier vote has to place one
    // there itself.
    Status SubmitVote(const Context&, Vote& v) const override {
        if (submit_error) return Fail(*submit_error);
        ++inserted_votes;
        BeforeCreate(v);
        return {};
    }
    Result<std::vector<Candidate>> GetCandidatesByEventID(const Context&, const Uuid& event) const override {
        std::vector<Candidate> out;
        for (const auto& c : candidates) {
            if (c.VoteEventID == event) out.push_back(c);
        }
        return out;
    }
    // Counts every candidate named in the event's votes, without asking whether the candidate
    // belongs to that event. Leaving out strangers is thus up to the service.
    Result<std::map<Uuid, std::int64_t>> GetVoteResults(const Context&, const Uuid& event) const override {
        std::map<Uuid, std::int64_t> counts;
        for (const auto& v : votes) {
            if (v.VoteEventID == event) ++counts[v.CandidateID];
        }
        return counts;
    }
};

// 1 March 2030, 08:00 UTC, with the end 48 hours later. Fixed dates keep the results independent
// of the day the tests run.
const Time kStart = Time(std::chrono::sys_days(std::chrono::year(2030) / 3 / 1)) + hours(8);
const Time kEnd = kStart + hours(48);

// Member order matters: repo and now are declared before service, which is built from the one and
// a lambda reading the other. The lambda reads now at each call, so a test can change the time
// between calls without building a new service.
class VoteEventServiceTest : public ::testing::Test {
protected:
    FakeVoteEventRepository repo;
    Time now = kStart + hours(1);
    VoteEventServiceImpl service{repo, [this] { return now; }};
    Context ctx;

    // Writes past the service, so its rules on dates do not apply and no counter moves. That lets
    // a test set up inactive or long-ended events directly.
    Uuid AddEvent(bool active, Time start = kStart, Time end = kEnd) {
        VoteEvent e;
        e.ID = NewUuid();
        e.Title = "Board";
        e.StartDate = start;
        e.EndDate = end;
        e.IsActive = active;
        repo.events[e.ID] = e;
        return e.ID;
    }
    // The event id is not checked, and names follow the number of candidates so far: C0, C1 and so
    // on.
    Uuid AddCandidate(const Uuid& event) {
        Candidate c;
        c.ID = NewUuid();
        c.VoteEventID = event;
        c.Name = "C" + std::to_string(repo.candidates.size());
        repo.candidates.push_back(c);
        return c.ID;
    }
};

TEST_F(VoteEventServiceTest, VotingWindowIsOpenOnlyStrictlyInsideForActiveEvents) {
    struct Case {
        const char* name;
        bool active;
        Time at;
        bool open;
    };
    // One microsecond on either side of each bound fixes the window as open strictly between start
    // and end, with both instants themselves closed.
    const std::vector<Case> cases = {
        {"before start", true, kStart - microseconds(1), false},
        {"at start", true, kStart, false},
        {"just after start", true, kStart + microseconds(1), true},
        {"just before end", true, kEnd - microseconds(1), true},
        {"at end", true, kEnd, false},
        {"after end", true, kEnd + microseconds(1), false},
        {"inactive inside the window", false, kStart + hours(1), false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // A fresh event here and a fresh voter below keep the one-vote rule from interfering with
        // the case being tested.
        const Uuid event = AddEvent(tc.active);
        const Uuid candidate = AddCandidate(event);
        now = tc.at;

        auto read = service.GetVoteEventByID(ctx, event);
        ASSERT_TRUE(read) << read.error().message();
        // The flag shown to readers and the decision on a vote must agree at the same instant, so
        // each case checks both.
        EXPECT_EQ(read->IsVotingOpen, tc.open);

        // The repository lives through all the cases, so a refusal is judged against the count
        // just before it and not against zero.
        const int before = repo.inserted_votes;
        auto vote = service.SubmitVote(ctx, NewUuid(), SubmitVoteRequest{event, candidate});
        if (tc.open) {
            ASSERT_TRUE(vote) << vote.error().message();
            EXPECT_EQ(vote->VoteEventID, event);
            EXPECT_EQ(vote->CandidateID, candidate);
            EXPECT_FALSE(IsNil(vote->ID));
        } else {
            ASSERT_FALSE(vote);
            EXPECT_EQ(vote.error().message(), "voting is not open for this event");
            EXPECT_EQ(repo.inserted_votes, before);
        }
    }
}

TEST_F(VoteEventServiceTest, ActiveEventsAreAskedForAtTheServiceTimeAndCarryTheirOpenFlag) {
    AddEvent(true);
    now = kEnd;  // listed (bounds included) but closed
    auto events = service.GetActiveEvents(ctx);
    ASSERT_TRUE(events) << events.error().message();
    // The service hands its own clock reading to the repository, so the listing and the open flag
    // rest on the same time.
    EXPECT_EQ(repo.active_at, now);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_FALSE((*events)[0].IsVotingOpen);
}

TEST_F(VoteEventServiceTest, EndDateMustFollowStartDate) {
    struct Case {
        const char* name;
        Time start;
        Time end;
        bool accepted;
    };
    // Missing dates arrive as the zero time on both sides and are refused with the same message as
    // any equal pair. A single microsecond of length is enough to be accepted.
    const std::vector<Case> cases = {
        {"both missing", kZeroTime, kZeroTime, false},
        {"equal", kStart, kStart, false},
        {"end before start", kStart, kStart - microseconds(1), false},
        {"end one microsecond later", kStart, kStart + microseconds(1), true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        const int creates = repo.creates;
        auto created = service.CreateVoteEvent(ctx, CreateVoteEventRequest{"T", "D", tc.start, tc.end});

        // Update checks the dates before it reads: an unknown id with bad dates reports the dates.
        const int gets = repo.gets;
        auto updated =
            service.UpdateVoteEvent(ctx, NewUuid(), UpdateVoteEventRequest{"T", "D", tc.start, tc.end, true});
        // The id is never stored, so every update fails; which message comes back tells how far it
        // got. Good dates reach the lookup and report "record not found", bad ones stop earlier
        // and leave the read counter alone.
        ASSERT_FALSE(updated);
        if (tc.accepted) {
            ASSERT_TRUE(created) << created.error().message();
            EXPECT_TRUE(created->IsActive);
            EXPECT_FALSE(IsNil(created->ID));
            EXPECT_EQ(created->Title, "T");
            EXPECT_EQ(repo.creates, creates + 1);
            EXPECT_EQ(updated.error().message(), "record not found");
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error().message(), "end date must be after start date");
            EXPECT_EQ(repo.creates, creates);
            EXPECT_EQ(updated.error().message(), "end date must be after start date");
            EXPECT_EQ(repo.gets, gets);
        }
    }
}

TEST_F(VoteEventServiceTest, UpdateWritesEveryFieldAndKeepsLoadedCandidates) {
    const Uuid event = AddEvent(true);
    AddCandidate(event);
    // The request cannot tell a field left out from one set to false or empty, so an update
    // overwrites all of them. A client that omits is_active thereby deactivates the event.
    UpdateVoteEventRequest req{"New", "", kStart, kEnd, false};  // is_active left out of the body
    auto updated = service.UpdateVoteEvent(ctx, event, req);
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(repo.saves, 1);
    EXPECT_FALSE(repo.events[event].IsActive);
    EXPECT_EQ(repo.events[event].Title, "New");
    EXPECT_EQ(repo.events[event].Description, "");
    EXPECT_FALSE(updated->IsActive);
    // The clock stands one hour into the window, so the flag is false because of the deactivation
    // alone.
    EXPECT_FALSE(updated->IsVotingOpen);
    // The candidate was loaded with the event before the change and has to survive into the
    // answer, although the request says nothing about candidates.
    ASSERT_EQ(updated->Candidates.size(), 1u);
    EXPECT_EQ(updated->Candidates[0].VoteCount, 0);
}

TEST_F(VoteEventServiceTest, OneVotePerUserAndEvent) {
    const Uuid event = AddEvent(true);
    const Uuid first = AddCandidate(event);
    const Uuid second = AddCandidate(event);
    const Uuid user = NewUuid();
    // Placed directly in storage, so the service's check finds it on the next submission.
    repo.votes.push_back(Vote{NewUuid(), event, first, user, kStart});

    // The check refuses a second vote, whichever candidate it names.
    auto again = service.SubmitVote(ctx, user, SubmitVoteRequest{event, second});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "user has already voted for this event");
    // The repeat is refused before any insert is tried.
    EXPECT_EQ(repo.inserted_votes, 0);

    // The same user may vote in another event.
    const Uuid other = AddEvent(true);
    auto elsewhere = service.SubmitVote(ctx, user, SubmitVoteRequest{other, AddCandidate(other)});
    ASSERT_TRUE(elsewhere) << elsewhere.error().message();
    EXPECT_EQ(elsewhere->UserID, user);
}

TEST_F(VoteEventServiceTest, InsertRefusalsOfTheVote) {
    const Uuid event = AddEvent(true);
    const Uuid candidate = AddCandidate(event);
    struct Case {
        const char* name;
        Error error;
        std::string answer;
    };
    // Only the unique index refusal is turned into the message a voter gets for a repeat vote. Any
    // other database error keeps its own text, here the foreign key failure.
    const std::vector<Case> cases = {
        // A concurrent submission passed the check first and the unique index refused this one.
        {"unique index",
         Error::Database(
             R"(ERROR: duplicate key value violates unique constraint "votes_vote_event_id_user_id_key" (SQLSTATE 23505))",
             "23505"),
         "user has already voted for this event"},
        {"other database error",
         Error::Database(
             R"(ERROR: insert or update on table "votes" violates foreign key constraint "votes_candidate_id_fkey" (SQLSTATE 23503))",
             "23503"),
         R"(ERROR: insert or update on table "votes" violates foreign key constraint "votes_candidate_id_fkey" (SQLSTATE 23503))"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        repo.submit_error = tc.error;
        // A new user passes the check for an earlier vote, so the request goes on to the insert,
        // where the injected error waits.
        auto vote = service.SubmitVote(ctx, NewUuid(), SubmitVoteRequest{event, candidate});
        ASSERT_FALSE(vote);
        EXPECT_EQ(vote.error().message(), tc.answer);
    }
}

// The missing event is reported by the repository's error, unchanged. It has to come before any
// judgement on the window or the candidate.
TEST_F(VoteEventServiceTest, VoteForUnknownEventIsNotFound) {
    auto vote = service.SubmitVote(ctx, NewUuid(), SubmitVoteRequest{NewUuid(), NewUuid()});
    ASSERT_FALSE(vote);
    EXPECT_EQ(vote.error().message(), "record not found");
}

TEST_F(VoteEventServiceTest, CandidatesOnlyForActiveEvents) {
    const Uuid inactive = AddEvent(false);
    // The refusal depends on the active flag alone; the clock is inside this event's window.
    auto refused = service.CreateCandidate(ctx, CreateCandidateRequest{inactive, "A", "", ""});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "cannot add candidates to inactive vote event");

    // The window plays no part: an ended active event still takes candidates.
    const Uuid ended = AddEvent(true, kStart - hours(100), kStart - hours(50));
    auto added = service.CreateCandidate(ctx, CreateCandidateRequest{ended, "B", "http://img/b.png", "desc"});
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(added->VoteEventID, ended);
    EXPECT_EQ(added->ImageURL, "http://img/b.png");
    EXPECT_FALSE(IsNil(added->ID));

    // An empty request names no stored event and ends as "record not found", not as an inactive
    // event.
    auto unknown = service.CreateCandidate(ctx, CreateCandidateRequest{});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message(), "record not found");
}

TEST_F(VoteEventServiceTest, ListBoundsPageAndLimit) {
    struct Case {
        std::int64_t page, limit;
        std::int64_t want_page, want_limit, want_offset;
    };
    // A page below 1 becomes 1. A limit outside 1 to 100 becomes 10 and is not cut to the nearest
    // bound: 101 gives 10, so page 2 starts at offset 10. Otherwise the offset is (page - 1) *
    // limit, such as (5 - 1) * 7 = 28.
    const std::vector<Case> cases = {
        {0, 0, 1, 10, 0},
        {-3, -1, 1, 10, 0},
        {1, 1, 1, 1, 0},
        {3, 100, 3, 100, 200},
        {2, 101, 2, 10, 10},
        {1, 500, 1, 10, 0},
        {5, 7, 5, 7, 28},
        // Past the reach of a bigint offset: the offset saturates instead of overflowing.
        {INT64_MAX, 10, INT64_MAX, 10, INT64_MAX},
    };
    repo.total = 25;
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::to_string(tc.page) + "/" + std::to_string(tc.limit));
        auto list = service.ListVoteEvents(ctx, ListVoteEventsRequest{tc.page, tc.limit});
        ASSERT_TRUE(list) << list.error().message();
        ASSERT_TRUE(repo.listed);
        EXPECT_EQ(repo.listed->first, tc.want_limit);
        EXPECT_EQ(repo.listed->second, tc.want_offset);
        EXPECT_EQ(list->Pagination.Page, tc.want_page);
        EXPECT_EQ(list->Pagination.Limit, tc.want_limit);
        EXPECT_EQ(list->Pagination.TotalCount, 25);
        // Rounds up in whole numbers: 25 rows at limit 7 give (25 + 6) / 7 = 4 pages, at limit 10
        // they give 3. The normalised limit is used, not the requested one.
        EXPECT_EQ(list->Pagination.TotalPages, (25 + tc.want_limit - 1) / tc.want_limit);
    }
    repo.total = 0;
    auto empty = service.ListVoteEvents(ctx, ListVoteEventsRequest{});
    ASSERT_TRUE(empty);
    // No rows still means one page, and the list is written as null, not as an empty array.
    EXPECT_EQ(empty->Pagination.TotalPages, 1);
    EXPECT_EQ(empty->ToJson().as_object().at("vote_events"), nullptr);
}

TEST_F(VoteEventServiceTest, ResultsCountOnlyListedCandidates) {
    const Uuid event = AddEvent(true);
    const Uuid a = AddCandidate(event);
    const Uuid b = AddCandidate(event);
    const Uuid other_event = AddEvent(true);
    const Uuid foreign = AddCandidate(other_event);
    // Four votes are stored for this event, three for a and one for a candidate of the other
    // event. The results must show 3 in total, so the sum is taken over the listed candidates and
    // not over the stored votes.
    for (int i = 0; i < 3; ++i) repo.votes.push_back(Vote{NewUuid(), event, a, NewUuid(), kStart});
    repo.votes.push_back(Vote{NewUuid(), event, foreign, NewUuid(), kStart});  // another event's candidate

    auto results = service.GetVoteResults(ctx, event);
    ASSERT_TRUE(results) << results.error().message();
    EXPECT_EQ(results->VoteEventID, event);
    // Both candidates appear, in the order they were added, including the one without votes.
    ASSERT_EQ(results->Candidates.size(), 2u);
    EXPECT_EQ(results->Candidates[0].Candidate.ID, a);
    EXPECT_EQ(results->Candidates[0].Candidate.VoteCount, 3);
    EXPECT_EQ(results->Candidates[1].Candidate.ID, b);
    EXPECT_EQ(results->Candidates[1].Candidate.VoteCount, 0);
    EXPECT_EQ(results->TotalVotes, 3);
    // vote_count is written here even when zero.
    EXPECT_EQ(results->ToJson().as_object().at("candidates").as_array()[1].as_object().at("vote_count"), 0);

    // Asking for the results of an unknown event is no error: it answers with a null list and a
    // total of 0.
    auto none = service.GetVoteResults(ctx, NewUuid());
    ASSERT_TRUE(none);
    EXPECT_EQ(none->ToJson().as_object().at("candidates"), nullptr);
    EXPECT_EQ(none->TotalVotes, 0);
}

// The same candidate is written differently by route: a zero vote_count is left out here but kept
// in the results. Without candidates the key itself is missing, where the results write null.
TEST_F(VoteEventServiceTest, EventAnswerLeavesOutZeroVoteCountsAndEmptyCandidates) {
    const Uuid with = AddEvent(true);
    AddCandidate(with);
    auto read = service.GetVoteEventByID(ctx, with);
    ASSERT_TRUE(read);
    const auto body = read->ToJson().as_object();
    ASSERT_TRUE(body.contains("candidates"));
    EXPECT_FALSE(body.at("candidates").as_array()[0].as_object().contains("vote_count"));

    auto bare = service.GetVoteEventByID(ctx, AddEvent(true));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->ToJson().as_object().contains("candidates"));
}

// The ballot routes check the caller before anything else; those answers are the handler's own.
class VoteEventHandlerTest : public ::testing::Test {
protected:
    // The logger's settings are shared by the whole process, so the level and format are noted
    // first and put back in TearDown. Configuring JSON lets the tests parse each captured line.
    void SetUp() override {
        level_ = std::string(logger::LevelName(logger::CurrentLevel()));
        format_ = logger::CurrentFormat() == logger::Format::kJson ? "json" : "text";
        ASSERT_TRUE(logger::Configure("info", "json"));
        logger::SetOutputForTesting([this](std::string_view line) { lines.emplace_back(line); });
    }
    // The sink captures this fixture, so it has to be removed before the fixture is destroyed; a
    // later log line would otherwise reach a dead object.
    void TearDown() override {
        logger::SetOutputForTesting({});
        (void)logger::Configure(level_, format_);
    }

    // Builds a request by hand and calls one handler method on it, bypassing the dispatcher. The
    // method is named through the interface and runs as the implementation's override. Without a
    // user no caller is put in the context, which stands for a request that is not signed in.
    HttpContext Call(void (VoteEventHandler::*op)(HttpContext&), std::string_view id, std::string body,
                     std::optional<Uuid> user) {
        auto storage = std::make_shared<std::string>(std::move(body));
        HttpRequest req;
        req.method = "POST";
        req.body = *storage;
        // The request shares ownership of the body text, so it stays valid in the context that
        // Call returns.
        req.owner = storage;
        Context ctx;
        if (user) ctx = WithCaller(ctx, Caller{.UserID = *user});
        HttpContext c(std::move(req), ctx);
        c.SetParams({{"id", std::string(id)}});
        (handler.*op)(c);
        return c;
    }

    FakeVoteEventRepository repo;
    // No clock is passed, so the service runs on its default one; no case here depends on the
    // time.
    VoteEventServiceImpl service{repo};
    VoteEventHandlerImpl handler{service};
    std::vector<std::string> lines;
    std::string level_, format_;
};

// Each input is broken on purpose, so the status shows which check came first. Without a caller
// the answer is 401 despite the bad body or id; with a caller the same input gives 400.
TEST_F(VoteEventHandlerTest, CallerChecksComeFirst) {
    struct Case {
        const char* name;
        void (VoteEventHandler::*op)(HttpContext&);
        std::string id;
        std::string body;
        std::optional<Uuid> user;
        int status;
        std::string answer;
        // A missing caller leaves no log line, while a malformed request leaves exactly one at
        // error level.
        std::string logged;  // the message of the one line written, empty for none
    };
    const Uuid user = NewUuid();
    const std::vector<Case> cases = {
        {"vote without caller, broken body", &VoteEventHandler::SubmitVote, "", "{", std::nullopt, 401,
         R"({"error":"Unauthorized","message":"","code":401})", ""},
        {"status without caller, broken id", &VoteEventHandler::CheckVoteStatus, "x", "", std::nullopt, 401,
         R"({"error":"Unauthorized","message":"","code":401})", ""},
        {"vote with caller, broken body", &VoteEventHandler::SubmitVote, "", "{", user, 400,
         R"({"error":"Invalid request body","message":"","details":{"entity":"vote_event","error_code":"303"},"code":400})",
         "VoteEventHandler::SubmitVote -> request binding failed"},
        {"status with caller, broken id", &VoteEventHandler::CheckVoteStatus, "x", "", user, 400,
         R"({"error":"Invalid event ID","message":"","details":{"entity":"vote_event","error_code":"310"},"code":400})",
         "VoteEventHandler::CheckVoteStatus -> Invalid event ID"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // Lines from the case before would otherwise spoil the count.
        lines.clear();
        HttpContext c = Call(tc.op, tc.id, tc.body, tc.user);
        EXPECT_EQ(c.StatusCode(), tc.status);
        EXPECT_EQ(c.Response().body, tc.answer);
        if (tc.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // Parsing the line, instead of comparing its text, keeps the test independent of key
            // order and of other fields the logger adds.
            auto line = json::parse(lines[0]).as_object();
            EXPECT_EQ(line.at("msg"), tc.logged.c_str());
            EXPECT_EQ(line.at("level"), "error");
            EXPECT_TRUE(line.contains("error"));
        }
    }
}

}  // namespace
}  // namespace kelvora
