/*
 * Stores vote events, their candidates and the votes cast, mostly by passing table descriptors and
 * SQL fragments to the generic `record` functions. Reads that return events run in two steps: the
 * events first, then the candidates of all of them together, attached in memory. Vote tallies
 * bypass the record layer with a handwritten grouped query. The class holds only its executor, and
 * the first failing step ends a method with that step's error.
 */
#include "internal/repository/vote_event_repository.hpp"

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
// Both bounds are inclusive. With a window from 10:00 to 12:00, a `now` of exactly 10:00 or 12:00
// matches and 12:01 does not. The current time is bound twice, as $2 and $3.
constexpr std::string_view kWhereActiveAt = "is_active = $1 AND start_date <= $2 AND end_date >= $3";
constexpr std::string_view kOrderNewestFirst = "created_at DESC";
constexpr std::string_view kWhereEvent = "vote_event_id = $1";
// The user is $1 and the event $2. Both are UUIDs, so swapped parameters would raise no type error
// and simply match the wrong rows.
constexpr std::string_view kWhereUserAndEvent = "user_id = $1 AND vote_event_id = $2";
// Grouping yields one row per candidate that has votes; a candidate without votes yields none.
// `GetVoteResults` reads the columns by position, so their order matters.
constexpr std::string_view kSelectVoteCounts =
    "SELECT candidate_id, COUNT(*) AS vote_count FROM votes WHERE vote_event_id = $1 GROUP BY candidate_id";

// The candidates of all events in one statement.
Status LoadCandidates(const DbExecutor& db, const Context& ctx, std::vector<VoteEvent>& events) {
    // The first lambda gives the event's key, the second the candidate's matching foreign key, and
    // the third moves each group into its event. `events` is changed in place.
    return record::LoadRelation(
        db, ctx, tables::Candidates(), "vote_event_id", events, [](const VoteEvent& e) { return e.ID; },
        [](const Candidate& c) { return c.VoteEventID; },
        [](VoteEvent& e, std::vector<Candidate> rows) { e.Candidates = std::move(rows); });
}

// Takes the outcome of an event query directly, so callers can nest the query in the call. A
// failed query passes through untouched and no candidates are read.
Result<std::vector<VoteEvent>> WithCandidates(const DbExecutor& db, const Context& ctx,
                                              Result<std::vector<VoteEvent>> events) {
    if (!events) return events;
    if (auto s = LoadCandidates(db, ctx, *events); !s) return Fail(s.error());
    return events;
}

}  // namespace

Status VoteEventRepositoryImpl::Create(const Context& ctx, VoteEvent& event) const {
    return record::Insert(db_, ctx, tables::VoteEvents(), event);
}

Result<VoteEvent> VoteEventRepositoryImpl::GetByID(const Context& ctx, const Uuid& id) const {
    auto event = record::First(db_, ctx, tables::VoteEvents(), kWhereId, {Param(id)});
    if (!event) return Fail(event.error());
    // Wrapped in a one-element vector to reuse the batch loader. The vector is never resized, so
    // `front()` is valid below, and the move there avoids copying the event with its candidates.
    std::vector<VoteEvent> one{std::move(*event)};
    if (auto s = LoadCandidates(db_, ctx, one); !s) return Fail(s.error());
    return std::move(one.front());
}

Result<std::vector<VoteEvent>> VoteEventRepositoryImpl::GetActiveEvents(const Context& ctx, const Time& now) const {
    // The parameters follow the placeholders of `kWhereActiveAt`: the flag, then `now` for the
    // start and again for the end.
    return WithCandidates(db_, ctx,
                          record::Find(db_, ctx, tables::VoteEvents(),
                                       {.where = kWhereActiveAt, .params = {Param(true), Param(now), Param(now)}}));
}

Result<VoteEventPage> VoteEventRepositoryImpl::List(const Context& ctx, std::int64_t limit, std::int64_t offset) const {
    // Counts without a condition, so the total covers the whole table whatever `limit` and
    // `offset` are. With 25 events, limit 10 and offset 20, the page holds 5 events and the total
    // is 25.
    auto total = record::Count(db_, ctx, tables::VoteEvents());
    if (!total) return Fail(total.error());
    auto events = WithCandidates(db_, ctx,
                                 record::Find(db_, ctx, tables::VoteEvents(),
                                              {.order_by = kOrderNewestFirst, .limit = limit, .offset = offset}));
    if (!events) return Fail(events.error());
    return VoteEventPage{std::move(*events), *total};
}

Status VoteEventRepositoryImpl::Update(const Context& ctx, VoteEvent& event) const {
    return record::Save(db_, ctx, tables::VoteEvents(), event);
}

Status VoteEventRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, tables::VoteEvents(), kWhereId, {Param(id)});
}

Status VoteEventRepositoryImpl::CreateCandidate(const Context& ctx, Candidate& candidate) const {
    return record::Insert(db_, ctx, tables::Candidates(), candidate);
}

Result<bool> VoteEventRepositoryImpl::HasUserVoted(const Context& ctx, const Uuid& user_id,
                                                   const Uuid& event_id) const {
    auto count = record::Count(db_, ctx, tables::Votes(), kWhereUserAndEvent, {Param(user_id), Param(event_id)});
    if (!count) return Fail(count.error());
    return *count > 0;
}

Status VoteEventRepositoryImpl::SubmitVote(const Context& ctx, Vote& vote) const {
    return record::Insert(db_, ctx, tables::Votes(), vote);
}

Result<std::vector<Candidate>> VoteEventRepositoryImpl::GetCandidatesByEventID(const Context& ctx,
                                                                               const Uuid& event_id) const {
    return record::Find(db_, ctx, tables::Candidates(), {.where = kWhereEvent, .params = {Param(event_id)}});
}

Result<std::map<Uuid, std::int64_t>> VoteEventRepositoryImpl::GetVoteResults(const Context& ctx,
                                                                             const Uuid& event_id) const {
    auto rows = db_.Exec(ctx, kSelectVoteCounts, {Param(event_id)});
    if (!rows) return Fail(rows.error());
    // Votes for A, A and B give {A: 2, B: 1}. A candidate C without votes is absent from the map,
    // so callers must read a missing id as zero. An event without votes gives an empty map, not an
    // error.
    std::map<Uuid, std::int64_t> counts;
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<Uuid>(r, 0);
        if (!id) return Fail(id.error());
        auto n = rows->Get<std::int64_t>(r, 1);
        if (!n) return Fail(n.error());
        // Each id occurs in one row because of the grouping, so this assignment never overwrites a
        // count.
        counts[*id] = *n;
    }
    return counts;
}

}  // namespace kelvora
