#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/vote_event_service.hpp"

namespace kelvora {

// HTTP side of the voting module: validation errors carry their code and the entity "vote_event".
class VoteEventHandlerImpl final : public VoteEventHandler {
public:
    explicit VoteEventHandlerImpl(const VoteEventService& service) : service_(service) {}

    void CreateVoteEvent(HttpContext& c) override;
    void ListVoteEvents(HttpContext& c) override;
    void GetActiveEvents(HttpContext& c) override;
    void GetVoteEvent(HttpContext& c) override;
    void UpdateVoteEvent(HttpContext& c) override;
    void DeleteVoteEvent(HttpContext& c) override;
    void GetVoteResults(HttpContext& c) override;
    void CheckVoteStatus(HttpContext& c) override;
    void CreateCandidate(HttpContext& c) override;
    void SubmitVote(HttpContext& c) override;

private:
    const VoteEventService& service_;
};

}  // namespace kelvora
