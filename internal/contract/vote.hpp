#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/entities/vote.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// ---- Requests ----

struct CreateVoteEventRequest {
    std::string Title;
    std::string Description;
    Time StartDate = kZeroTime;
    Time EndDate = kZeroTime;

    void Decode(JsonFields& f);
};

// Every field is written as sent: an absent is_active stores false.
struct UpdateVoteEventRequest {
    std::string Title;
    std::string Description;
    Time StartDate = kZeroTime;
    Time EndDate = kZeroTime;
    bool IsActive = false;

    void Decode(JsonFields& f);
};

struct CreateCandidateRequest {
    Uuid VoteEventID{};
    std::string Name;
    std::string ImageURL;
    std::string Description;

    void Decode(JsonFields& f);
};

// Page and limit as read from the query string (0 when absent or not a number); the service bounds them.
struct ListVoteEventsRequest {
    std::int64_t Page = 0;
    std::int64_t Limit = 0;
};

struct SubmitVoteRequest {
    Uuid VoteEventID{};
    Uuid CandidateID{};

    void Decode(JsonFields& f);
};

// ---- Responses ----

struct CandidateResponse {
    Uuid ID{};
    Uuid VoteEventID{};
    std::string Name;
    std::string ImageURL;
    std::string Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::int64_t VoteCount = 0;  // left out of the JSON when zero

    json::value ToJson() const;
    std::string String() const;
};

struct VoteEventResponse {
    Uuid ID{};
    std::string Title;
    std::string Description;
    Time StartDate = kZeroTime;
    Time EndDate = kZeroTime;
    bool IsActive = false;
    bool IsVotingOpen = false;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::vector<CandidateResponse> Candidates;  // left out of the JSON when empty

    json::value ToJson() const;
    std::string String() const;
};

struct ListVoteEventsResponse {
    std::vector<VoteEventResponse> VoteEvents;  // null in the JSON when empty
    PaginationResponse Pagination;

    json::value ToJson() const;
};

// The answer of the active-events listing: {"events": [...] or null, "count": n}.
json::value ActiveEventsJson(const std::vector<VoteEventResponse>& events);

struct VoteResponse {
    Uuid ID{};
    Uuid VoteEventID{};
    Uuid CandidateID{};
    Uuid UserID{};
    Time CreatedAt = kZeroTime;

    json::value ToJson() const;
    std::string String() const;
};

struct CandidateWithVotesResponse {
    CandidateResponse Candidate;  // its VoteCount is written always

    json::value ToJson() const;
};

struct VoteResultsResponse {
    Uuid VoteEventID{};
    std::vector<CandidateWithVotesResponse> Candidates;  // null in the JSON when empty
    std::int64_t TotalVotes = 0;

    json::value ToJson() const;
};

struct CheckVoteStatusResponse {
    bool HasVoted = false;

    json::value ToJson() const;
};

// ---- Conversions ----

CandidateResponse CandidateToContract(const Candidate& c);
// is_voting_open is taken at `now`; candidates are listed when the record carries any.
VoteEventResponse VoteEventToContract(const VoteEvent& e, const Time& now);
std::optional<VoteEventResponse> VoteEventToContract(const VoteEvent* e, const Time& now);
VoteResponse VoteToContract(const Vote& v);

}  // namespace kelvora
