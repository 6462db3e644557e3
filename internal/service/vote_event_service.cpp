/*
 * Manages vote events, their candidates and the votes cast, and adds up the results. The methods
 * keep nothing between calls: events, candidates and votes live in the repository, and the current
 * time comes from clock_. Creating a candidate and submitting a vote both load the event first,
 * because its state decides whether they are allowed. Repository errors are passed on unchanged,
 * except a unique violation on submitting a vote, which becomes the "already voted" error.
 */
#include "internal/service/vote_event_service.hpp"

#include <limits>
#include <utility>

#include "internal/contract/response.hpp"

namespace kelvora {

namespace {

// The end must lie strictly after the start; equal times are refused, as the event would have no
// duration. Create and update both call this before touching the repository.
Status CheckDates(const Time& start, const Time& end) {
    if (!(end > start)) return Fail(kErrEndBeforeStart);
    return {};
}

// Zero and negative pages become 1. For limits, 100 stays 100, while 0 and 101 both become 10.
std::int64_t BoundPage(std::int64_t page) { return page > 0 ? page : 1; }
// Out of range falls back to the default, not to the maximum.
std::int64_t BoundLimit(std::int64_t limit) { return limit >= 1 && limit <= 100 ? limit : 10; }

}  // namespace

Result<VoteEventResponse> VoteEventServiceImpl::CreateVoteEvent(const Context& ctx,
                                                                const CreateVoteEventRequest& req) const {
    if (auto s = CheckDates(req.StartDate, req.EndDate); !s) return Fail(s.error());
    VoteEvent event;
    event.Title = req.Title;
    event.Description = req.Description;
    event.StartDate = req.StartDate;
    event.EndDate = req.EndDate;
    event.IsActive = true;
    if (auto s = repo_.Create(ctx, event); !s) return Fail(s.error());
    // Built from the object handed to Create, not from a second read.
    return VoteEventToContract(event, clock_());
}

Result<VoteEventResponse> VoteEventServiceImpl::GetVoteEventByID(const Context& ctx, const Uuid& id) const {
    auto event = repo_.GetByID(ctx, id);
    if (!event) return Fail(event.error());
    return VoteEventToContract(*event, clock_());
}

Result<std::vector<VoteEventResponse>> VoteEventServiceImpl::GetActiveEvents(const Context& ctx) const {
    // One instant serves both the query and the conversion. With two clock reads, an event ending
    // in between could be selected as active and then converted as one that is over.
    const Time now = clock_();
    auto events = repo_.GetActiveEvents(ctx, now);
    if (!events) return Fail(events.error());
    std::vector<VoteEventResponse> out;
    out.reserve(events->size());
    for (const auto& e : *events) out.push_back(VoteEventToContract(e, now));
    return out;
}

Result<ListVoteEventsResponse> VoteEventServiceImpl::ListVoteEvents(const Context& ctx,
                                                                    const ListVoteEventsRequest& req) const {
    const std::int64_t page = BoundPage(req.Page);
    const std::int64_t limit = BoundLimit(req.Limit);
    auto result = repo_.List(ctx, limit, PageOffset(page, limit));
    if (!result) return Fail(result.error());
    ListVoteEventsResponse out;
    // Read once, so that the whole page is converted against the same moment.
    const Time now = clock_();
    out.VoteEvents.reserve(result->Events.size());
    for (const auto& e : result->Events) out.VoteEvents.push_back(VoteEventToContract(e, now));
    // Reports the bounded page and limit, which are the values the query used, not those
    // requested.
    out.Pagination = PaginationResponse::Make(result->TotalCount, page, limit);
    return out;
}

Result<VoteEventResponse> VoteEventServiceImpl::UpdateVoteEvent(const Context& ctx, const Uuid& id,
                                                                const UpdateVoteEventRequest& req) const {
    if (auto s = CheckDates(req.StartDate, req.EndDate); !s) return Fail(s.error());
    auto event = repo_.GetByID(ctx, id);
    if (!event) return Fail(event.error());
    // A full replacement: each of these fields is overwritten from the request, so the caller must
    // send unchanged values too. Fields not assigned here keep what was loaded.
    event->Title = req.Title;
    event->Description = req.Description;
    event->StartDate = req.StartDate;
    event->EndDate = req.EndDate;
    event->IsActive = req.IsActive;
    if (auto s = repo_.Update(ctx, *event); !s) return Fail(s.error());
    return VoteEventToContract(*event, clock_());
}

Status VoteEventServiceImpl::DeleteVoteEvent(const Context& ctx, const Uuid& id) const { return repo_.Delete(ctx, id); }

Result<CandidateResponse> VoteEventServiceImpl::CreateCandidate(const Context& ctx,
                                                                const CreateCandidateRequest& req) const {
    // Loaded first so that an unknown event fails here, before a candidate is written.
    auto event = repo_.GetByID(ctx, req.VoteEventID);
    if (!event) return Fail(event.error());
    // Only the flag counts: candidates may be added before, during and after the window.
    if (!event->IsActive) return Fail(kErrInactiveEventCandidate);
    Candidate candidate;
    candidate.VoteEventID = req.VoteEventID;
    candidate.Name = req.Name;
    candidate.ImageURL = req.ImageURL;
    candidate.Description = req.Description;
    if (auto s = repo_.CreateCandidate(ctx, candidate); !s) return Fail(s.error());
    return CandidateToContract(candidate);
}

Result<VoteResponse> VoteEventServiceImpl::SubmitVote(const Context& ctx, const Uuid& user_id,
                                                      const SubmitVoteRequest& req) const {
    auto event = repo_.GetByID(ctx, req.VoteEventID);
    if (!event) return Fail(event.error());
    // Tested before the earlier vote is looked up, so a user who has voted gets "not open" once
    // the event has closed.
    if (!IsVotingOpen(*event, clock_())) return Fail(kErrVotingNotOpen);
    // This check gives the usual repeat voter a clear answer without an insert. It cannot settle a
    // race between two requests; the insert below does that.
    auto voted = repo_.HasUserVoted(ctx, user_id, req.VoteEventID);
    if (!voted) return Fail(voted.error());
    if (*voted) return Fail(kErrAlreadyVoted);

    Vote vote;
    vote.VoteEventID = req.VoteEventID;
    vote.CandidateID = req.CandidateID;
    vote.UserID = user_id;
    if (auto s = repo_.SubmitVote(ctx, vote); !s) {
        // A concurrent submission got past the check first; the unique index on (event, user) refused this one.
        if (s.error().IsUniqueViolation()) return Fail(kErrAlreadyVoted);
        return Fail(s.error());
    }
    return VoteToContract(vote);
}

Result<VoteResultsResponse> VoteEventServiceImpl::GetVoteResults(const Context& ctx, const Uuid& event_id) const {
    auto candidates = repo_.GetCandidatesByEventID(ctx, event_id);
    if (!candidates) return Fail(candidates.error());
    auto counts = repo_.GetVoteResults(ctx, event_id);
    if (!counts) return Fail(counts.error());

    VoteResultsResponse out;
    out.VoteEventID = event_id;
    out.Candidates.reserve(candidates->size());
    for (const auto& c : *candidates) {
        CandidateWithVotesResponse item{CandidateToContract(c)};
        // The counts are keyed by candidate ID. A candidate without an entry keeps the count set
        // by the conversion and is still listed.
        if (auto it = counts->find(c.ID); it != counts->end()) item.Candidate.VoteCount = it->second;
        // Only votes for listed candidates count towards the total.
        out.TotalVotes += item.Candidate.VoteCount;
        out.Candidates.push_back(std::move(item));
    }
    return out;
}

Result<CheckVoteStatusResponse> VoteEventServiceImpl::CheckVoteStatus(const Context& ctx, const Uuid& user_id,
                                                                      const Uuid& event_id) const {
    // Reports only whether a vote exists; the event is not loaded, so this does not depend on its
    // being open.
    auto voted = repo_.HasUserVoted(ctx, user_id, event_id);
    if (!voted) return Fail(voted.error());
    return CheckVoteStatusResponse{*voted};
}

}  // namespace kelvora
