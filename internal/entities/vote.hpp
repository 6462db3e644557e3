#pragma once

#include <string>
#include <vector>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A row of `candidates`. image_url and description may be NULL and read back as empty text.
struct Candidate {
    Uuid ID{};
    Uuid VoteEventID{};
    std::string Name;
    std::string ImageURL;
    std::string Description;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

// A row of `vote_events`, with its candidates when they were loaded.
struct VoteEvent {
    Uuid ID{};
    std::string Title;
    std::string Description;
    Time StartDate = kZeroTime;
    Time EndDate = kZeroTime;
    bool IsActive = true;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;

    std::vector<Candidate> Candidates;
};

// A row of `votes`; never changed once written.
struct Vote {
    Uuid ID{};
    Uuid VoteEventID{};
    Uuid CandidateID{};
    Uuid UserID{};
    Time CreatedAt = kZeroTime;
};

// The program makes the ids of these records itself: a nil id gets a new random one.
inline void BeforeCreate(VoteEvent& e) {
    if (IsNil(e.ID)) e.ID = NewUuid();
}
inline void BeforeCreate(Candidate& c) {
    if (IsNil(c.ID)) c.ID = NewUuid();
}
inline void BeforeCreate(Vote& v) {
    if (IsNil(v.ID)) v.ID = NewUuid();
}

// Voting is open for an active event strictly inside its window: closed at both boundary instants.
inline bool IsVotingOpen(const VoteEvent& e, const Time& now) {
    return e.IsActive && now > e.StartDate && now < e.EndDate;
}

}  // namespace kelvora
