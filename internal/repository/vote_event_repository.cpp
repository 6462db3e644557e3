#include "internal/repository/vote_event_repository.hpp"

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereActiveAt = "is_active = $1 AND start_date <= $2 AND end_date >= $3";
constexpr std::string_view kOrderNewestFirst = "created_at DESC";
constexpr std::string_view kWhereEvent = "vote_event_id = $1";
constexpr std::string_view kWhereUserAndEvent = "user_id = $1 AND vote_event_id = $2";
constexpr std::string_view kSelectVoteCounts =
    "SELECT candidate_id, COUNT(*) AS vote_count FROM votes WHERE vote_event_id = $1 GROUP BY candidate_id";

const record::Table<VoteEvent>& EventTable() {
    static const record::Table<VoteEvent> table(
        "vote_events", {"id"},
        {
            record::Col<&VoteEvent::ID>("id", record::kServiceId),
            record::Col<&VoteEvent::Title>("title"),
            record::Col<&VoteEvent::Description>("description"),
            record::Col<&VoteEvent::StartDate>("start_date"),
            record::Col<&VoteEvent::EndDate>("end_date"),
            record::Col<&VoteEvent::IsActive>("is_active"),
            record::Col<&VoteEvent::CreatedAt>("created_at", record::kCreatedAt),
            record::Col<&VoteEvent::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

const record::Table<Candidate>& CandidateTable() {
    static const record::Table<Candidate> table(
        "candidates", {"id"},
        {
            record::Col<&Candidate::ID>("id", record::kServiceId),
            record::Col<&Candidate::VoteEventID>("vote_event_id"),
            record::Col<&Candidate::Name>("name"),
            record::Col<&Candidate::ImageURL>("image_url"),
            record::Col<&Candidate::Description>("description"),
            record::Col<&Candidate::CreatedAt>("created_at", record::kCreatedAt),
            record::Col<&Candidate::UpdatedAt>("updated_at", record::kUpdatedAt),
        });
    return table;
}

const record::Table<Vote>& VoteTable() {
    static const record::Table<Vote> table("votes", {"id"},
                                           {
                                               record::Col<&Vote::ID>("id", record::kServiceId),
                                               record::Col<&Vote::VoteEventID>("vote_event_id"),
                                               record::Col<&Vote::CandidateID>("candidate_id"),
                                               record::Col<&Vote::UserID>("user_id"),
                                               record::Col<&Vote::CreatedAt>("created_at", record::kCreatedAt),
                                           });
    return table;
}

// The candidates of all events in one statement.
Status LoadCandidates(Db& db, const Context& ctx, std::vector<VoteEvent>& events) {
    return record::LoadRelation(
        db, ctx, CandidateTable(), "vote_event_id", events, [](const VoteEvent& e) { return e.ID; },
        [](const Candidate& c) { return c.VoteEventID; },
        [](VoteEvent& e, std::vector<Candidate> rows) { e.Candidates = std::move(rows); });
}

Result<std::vector<VoteEvent>> WithCandidates(Db& db, const Context& ctx, Result<std::vector<VoteEvent>> events) {
    if (!events) return events;
    if (auto s = LoadCandidates(db, ctx, *events); !s) return Fail(s.error());
    return events;
}

}  // namespace

Status VoteEventRepositoryImpl::Create(const Context& ctx, VoteEvent& event) const {
    return record::Insert(db_, ctx, EventTable(), event);
}

Result<VoteEvent> VoteEventRepositoryImpl::GetByID(const Context& ctx, const Uuid& id) const {
    auto event = record::First(db_, ctx, EventTable(), kWhereId, {Param(id)});
    if (!event) return Fail(event.error());
    std::vector<VoteEvent> one{std::move(*event)};
    if (auto s = LoadCandidates(db_, ctx, one); !s) return Fail(s.error());
    return std::move(one.front());
}

Result<std::vector<VoteEvent>> VoteEventRepositoryImpl::GetActiveEvents(const Context& ctx, const Time& now) const {
    return WithCandidates(db_, ctx,
                          record::Find(db_, ctx, EventTable(),
                                       {.where = kWhereActiveAt, .params = {Param(true), Param(now), Param(now)}}));
}

Result<VoteEventPage> VoteEventRepositoryImpl::List(const Context& ctx, std::int64_t limit, std::int64_t offset) const {
    auto total = record::Count(db_, ctx, EventTable());
    if (!total) return Fail(total.error());
    auto events = WithCandidates(
        db_, ctx,
        record::Find(db_, ctx, EventTable(), {.order_by = kOrderNewestFirst, .limit = limit, .offset = offset}));
    if (!events) return Fail(events.error());
    return VoteEventPage{std::move(*events), *total};
}

Status VoteEventRepositoryImpl::Update(const Context& ctx, VoteEvent& event) const {
    return record::Save(db_, ctx, EventTable(), event);
}

Status VoteEventRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    return record::Delete(db_, ctx, EventTable(), kWhereId, {Param(id)});
}

Status VoteEventRepositoryImpl::CreateCandidate(const Context& ctx, Candidate& candidate) const {
    return record::Insert(db_, ctx, CandidateTable(), candidate);
}

Result<bool> VoteEventRepositoryImpl::HasUserVoted(const Context& ctx, const Uuid& user_id,
                                                   const Uuid& event_id) const {
    auto count = record::Count(db_, ctx, VoteTable(), kWhereUserAndEvent, {Param(user_id), Param(event_id)});
    if (!count) return Fail(count.error());
    return *count > 0;
}

Status VoteEventRepositoryImpl::SubmitVote(const Context& ctx, Vote& vote) const {
    return record::Insert(db_, ctx, VoteTable(), vote);
}

Result<std::vector<Candidate>> VoteEventRepositoryImpl::GetCandidatesByEventID(const Context& ctx,
                                                                               const Uuid& event_id) const {
    return record::Find(db_, ctx, CandidateTable(), {.where = kWhereEvent, .params = {Param(event_id)}});
}

Result<std::map<Uuid, std::int64_t>> VoteEventRepositoryImpl::GetVoteResults(const Context& ctx,
                                                                             const Uuid& event_id) const {
    auto rows = db_.Exec(ctx, kSelectVoteCounts, {Param(event_id)});
    if (!rows) return Fail(rows.error());
    std::map<Uuid, std::int64_t> counts;
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<Uuid>(r, 0);
        if (!id) return Fail(id.error());
        auto n = rows->Get<std::int64_t>(r, 1);
        if (!n) return Fail(n.error());
        counts[*id] = *n;
    }
    return counts;
}

}  // namespace kelvora
