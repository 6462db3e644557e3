/*
 * Declares the operations on vote events, candidates and ballots as an abstract interface, the
 * messages for refused requests, and the implementation that enforces the rules. The
 * implementation works on a repository and a replaceable clock, and stores nothing between calls,
 * so event state is read afresh from the repository when a rule depends on it.
 */
#pragma once

#include <functional>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/contract/vote.hpp"
#include "internal/repository/vote_event_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Methods return rule violations and repository errors alike through Result or Status, so callers
// must test the outcome before using the value.
class VoteEventService {
public:
    virtual ~VoteEventService() = default;

    virtual Result<VoteEventResponse> CreateVoteEvent(const Context& ctx, const CreateVoteEventRequest& req) const = 0;
    virtual Result<VoteEventResponse> GetVoteEventByID(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<std::vector<VoteEventResponse>> GetActiveEvents(const Context& ctx) const = 0;
    // A limit outside 1 to 100 is replaced by 10 and a page below 1 by 1; the pagination in the
    // answer shows the values used.
    virtual Result<ListVoteEventsResponse> ListVoteEvents(const Context& ctx,
                                                          const ListVoteEventsRequest& req) const = 0;
    virtual Result<VoteEventResponse> UpdateVoteEvent(const Context& ctx, const Uuid& id,
                                                      const UpdateVoteEventRequest& req) const = 0;
    virtual Status DeleteVoteEvent(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<CandidateResponse> CreateCandidate(const Context& ctx, const CreateCandidateRequest& req) const = 0;

    // Refused when voting is not open or the user has already voted in the event, even if the
    // earlier vote arrives at the same moment.
    virtual Result<VoteResponse> SubmitVote(const Context& ctx, const Uuid& user_id,
                                            const SubmitVoteRequest& req) const = 0;
    // Lists the event's candidates with their counts; the total covers those candidates only. It
    // does not require voting to have ended.
    virtual Result<VoteResultsResponse> GetVoteResults(const Context& ctx, const Uuid& event_id) const = 0;
    virtual Result<CheckVoteStatusResponse> CheckVoteStatus(const Context& ctx, const Uuid& user_id,
                                                            const Uuid& event_id) const = 0;
};

// Also given when the two dates are equal.
inline constexpr const char* kErrEndBeforeStart = "end date must be after start date";
inline constexpr const char* kErrInactiveEventCandidate = "cannot add candidates to inactive vote event";
inline constexpr const char* kErrVotingNotOpen = "voting is not open for this event";
// Used both for the check before the insert and for a unique index violation during it, so callers
// see one message for either.
inline constexpr const char* kErrAlreadyVoted = "user has already voted for this event";

// The rules of vote events and ballots. The clock decides whether voting is open.
class VoteEventServiceImpl final : public VoteEventService {
public:
    using Clock = std::function<Time()>;

    // The clock defaults to Now; passing another, such as one returning a fixed time, makes the
    // voting window predictable. It must hold a callable, since calling an empty std::function
    // throws. The repository is only referenced and must outlive the service.
    explicit VoteEventServiceImpl(const VoteEventRepository& repo, Clock clock = Now)
        : repo_(repo), clock_(std::move(clock)) {}

    Result<VoteEventResponse> CreateVoteEvent(const Context& ctx, const CreateVoteEventRequest& req) const override;
    Result<VoteEventResponse> GetVoteEventByID(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<VoteEventResponse>> GetActiveEvents(const Context& ctx) const override;
    Result<ListVoteEventsResponse> ListVoteEvents(const Context& ctx, const ListVoteEventsRequest& req) const override;
    Result<VoteEventResponse> UpdateVoteEvent(const Context& ctx, const Uuid& id,
                                              const UpdateVoteEventRequest& req) const override;
    Status DeleteVoteEvent(const Context& ctx, const Uuid& id) const override;
    Result<CandidateResponse> CreateCandidate(const Context& ctx, const CreateCandidateRequest& req) const override;

    Result<VoteResponse> SubmitVote(const Context& ctx, const Uuid& user_id,
                                    const SubmitVoteRequest& req) const override;
    Result<VoteResultsResponse> GetVoteResults(const Context& ctx, const Uuid& event_id) const override;
    Result<CheckVoteStatusResponse> CheckVoteStatus(const Context& ctx, const Uuid& user_id,
                                                    const Uuid& event_id) const override;

private:
    const VoteEventRepository& repo_;
    // Called anew for each operation that needs the time, so an event can open or close between
    // two calls.
    Clock clock_;
};

}  // namespace kelvora
