#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "internal/handler/interfaces.hpp"
#include "internal/http/response.hpp"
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
    // {"error":message,"message":"","code":status}
    static void sendErrorResponse(HttpContext& c, int status, std::string_view message);
    // The status of the code (400 outside the table), details with the code and "vote_event".
    static void sendValidationErrorResponse(HttpContext& c, std::string_view message, std::string_view code);
    // The path id, or a logged 400 "Invalid event ID".
    static std::optional<Uuid> EventId(HttpContext& c, std::string_view operation);
    // The decoded body, or a logged 400 "Invalid request body".
    template <class Request>
    static std::optional<Request> Bind(HttpContext& c, std::string_view operation);
    // Logs the failure and answers it through the family's table (vote_event_handler.cpp).
    static void OperationFailed(HttpContext& c, const Error& err, std::string_view line,
                                std::span<const ErrorStatus> table);
    static void OperationFailed(HttpContext& c, const Error& err, std::string_view line);

    const VoteEventService& service_;
};

}  // namespace kelvora
