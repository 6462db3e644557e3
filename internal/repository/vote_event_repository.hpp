#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/vote.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

struct VoteEventPage {
    std::vector<VoteEvent> Events;
    std::int64_t TotalCount = 0;
};

// What the vote service needs from storage. Errors are the database's, unwrapped.
class VoteEventRepository {
public:
    virtual ~VoteEventRepository() = default;

    // Inserts the event; a nil id is replaced by a new one, created_at/updated_at are set.
    virtual Status Create(const Context& ctx, VoteEvent& event) const = 0;
    // The event with its candidates, or "record not found".
    virtual Result<VoteEvent> GetByID(const Context& ctx, const Uuid& id) const = 0;
    // Active events whose window holds `now`, bounds included, with their candidates.
    virtual Result<std::vector<VoteEvent>> GetActiveEvents(const Context& ctx, const Time& now) const = 0;
    // The count of all events and one page of them, newest first, with their candidates.
    virtual Result<VoteEventPage> List(const Context& ctx, std::int64_t limit, std::int64_t offset) const = 0;
    // Writes every column of the row from the record; updated_at becomes the current time.
    virtual Status Update(const Context& ctx, VoteEvent& event) const = 0;
    // No row is no error.
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
    virtual Status CreateCandidate(const Context& ctx, Candidate& candidate) const = 0;

    virtual Result<bool> HasUserVoted(const Context& ctx, const Uuid& user_id, const Uuid& event_id) const = 0;
    virtual Status SubmitVote(const Context& ctx, Vote& vote) const = 0;
    virtual Result<std::vector<Candidate>> GetCandidatesByEventID(const Context& ctx, const Uuid& event_id) const = 0;
    // Votes per candidate id among the event's votes.
    virtual Result<std::map<Uuid, std::int64_t>> GetVoteResults(const Context& ctx, const Uuid& event_id) const = 0;
};

class VoteEventRepositoryImpl final : public VoteEventRepository {
public:
    explicit VoteEventRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, VoteEvent& event) const override;
    Result<VoteEvent> GetByID(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<VoteEvent>> GetActiveEvents(const Context& ctx, const Time& now) const override;
    Result<VoteEventPage> List(const Context& ctx, std::int64_t limit, std::int64_t offset) const override;
    Status Update(const Context& ctx, VoteEvent& event) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;
    Status CreateCandidate(const Context& ctx, Candidate& candidate) const override;

    Result<bool> HasUserVoted(const Context& ctx, const Uuid& user_id, const Uuid& event_id) const override;
    Status SubmitVote(const Context& ctx, Vote& vote) const override;
    Result<std::vector<Candidate>> GetCandidatesByEventID(const Context& ctx, const Uuid& event_id) const override;
    Result<std::map<Uuid, std::int64_t>> GetVoteResults(const Context& ctx, const Uuid& event_id) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
