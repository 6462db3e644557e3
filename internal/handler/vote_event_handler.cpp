/*
 * Serves vote events, their candidates, ballots and results. A handler takes what it needs from
 * the path, query, body or caller, calls the service, then logs and answers through Success or
 * OperationFailed. EventId and Bind share one contract: an empty result means the problem has
 * already been logged and answered, so the handler must simply return. Failures of the service
 * become 500, except on the ballot route, which passes its own table to get 400.
 */
#include "internal/handler/vote_event_handler.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "internal/constants/http_error_map.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kInvalidBody = "Invalid request body";
constexpr std::string_view kInvalidEventId = "Invalid event ID";

// The vote event family's table: a failure of the service is 500 with its text. A ballot keeps the rule
// of its own route: every refusal of a ballot is the caller's to fix or accept, 400 (SubmitVote).
constexpr ErrorStatus kStatuses[] = {{std::nullopt, 500}};
// The nullopt row matches an error of any kind, so this single entry decides every failure it is
// given.
constexpr ErrorStatus kBallotStatuses[] = {{std::nullopt, 400}};

// data is taken by value and moved into the envelope, so handlers can pass a fresh ToJson result
// without a copy.
void Success(HttpContext& c, int status, json::value data) {
    WriteResponse(c, SuccessEnvelope(std::move(data)), status);
}

// A whole number, as the query gives it; 0 when absent or not a number (the service then uses its default).
std::int64_t QueryInt(const HttpContext& c, std::string_view name) {
    auto text = c.Query(name);
    // A literal 0 and a missing value look the same to the service.
    return text ? ParseDecimalInt(*text).value_or(0) : 0;
}

}  // namespace

void VoteEventHandlerImpl::sendErrorResponse(HttpContext& c, int status, std::string_view message) {
    WriteErrorText(c, status, message);
}

void VoteEventHandlerImpl::sendValidationErrorResponse(HttpContext& c, std::string_view message,
                                                       std::string_view code) {
    WriteValidationText(c, message, code, "vote_event");
}

// Parses the path's id. On failure it logs the exact parse error under the operation's name, sends
// the client only the fixed text, and returns nullopt; a handler that went on to answer would be
// writing a second response.
std::optional<Uuid> VoteEventHandlerImpl::EventId(HttpContext& c, std::string_view operation) {
    const std::string_view text = c.Param("id");
    if (auto id = ParseUuid(text)) return id;
    logger::FromContext(c)
        .WithError(Error::Validation(UuidParseFailure(text), kCodeInvalidField))
        .Error(std::string("VoteEventHandler::") + std::string(operation) + " -> Invalid event ID");
    sendValidationErrorResponse(c, kInvalidEventId, kCodeInvalidField);
    return std::nullopt;
}

// Decodes the JSON body into Request, or logs the decoding error, answers the client and returns
// nullopt. It checks only that the body decodes; rules about the values are left to the service.
// As the template is defined in this source file, code elsewhere cannot instantiate it implicitly.
template <class Request>
std::optional<Request> VoteEventHandlerImpl::Bind(HttpContext& c, std::string_view operation) {
    auto req = DecodeJsonBody<Request>(c.Body());
    // The result is a local that is about to go away, so the request is moved out rather than
    // copied.
    if (req) return std::move(*req);
    logger::FromContext(c)
        .WithError(req.error())
        .Error(std::string("VoteEventHandler::") + std::string(operation) + " -> request binding failed");
    sendValidationErrorResponse(c, kInvalidBody, kCodeInvalidRequest);
    return std::nullopt;
}

// Logs the full error first, then lets the table choose the status and the text the client sees.
// The line should name the handler, since it is what ties the log entry to a route.
void VoteEventHandlerImpl::OperationFailed(HttpContext& c, const Error& err, std::string_view line,
                                           std::span<const ErrorStatus> table) {
    logger::FromContext(c).WithError(err).Error(line);
    const ErrorAnswer answer = AnswerFor(table, err);
    sendErrorResponse(c, answer.status, answer.text);
}

// The usual case. kStatuses is local to this source file, so the default table is supplied by this
// overload rather than by a default argument in the header.
void VoteEventHandlerImpl::OperationFailed(HttpContext& c, const Error& err, std::string_view line) {
    OperationFailed(c, err, line, kStatuses);
}

void VoteEventHandlerImpl::CreateVoteEvent(HttpContext& c) {
    auto req = Bind<CreateVoteEventRequest>(c, "CreateVoteEvent");
    if (!req) return;
    auto resp = service_.CreateVoteEvent(c.Ctx(), *req);
    // OperationFailed returns void, so returning its call both answers and leaves the handler,
    // keeping the success path below from running.
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::CreateVoteEvent -> Failed to create vote event");
    logger::FromContext(c).Infof("VoteEventHandler::CreateVoteEvent -> Successfully created vote event = {}",
                                 resp->String());
    Success(c, 201, resp->ToJson());
}

void VoteEventHandlerImpl::ListVoteEvents(HttpContext& c) {
    // Both numbers go to the service as read; 0 asks for its default.
    ListVoteEventsRequest req{QueryInt(c, "page"), QueryInt(c, "limit")};
    auto resp = service_.ListVoteEvents(c.Ctx(), req);
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::ListVoteEvents -> Failed to list vote events");
    logger::FromContext(c).Info("VoteEventHandler::ListVoteEvents -> Successfully listed vote events");
    Success(c, 200, resp->ToJson());
}

void VoteEventHandlerImpl::GetActiveEvents(HttpContext& c) {
    auto events = service_.GetActiveEvents(c.Ctx());
    if (!events)
        return OperationFailed(c, events.error(), "VoteEventHandler::GetActiveEvents -> Failed to get active events");
    // Only the number of events is logged, not the events themselves.
    logger::FromContext(c).Infof("VoteEventHandler::GetActiveEvents -> Successfully retrieved {} active events",
                                 events->size());
    Success(c, 200, ActiveEventsJson(*events));
}

void VoteEventHandlerImpl::GetVoteEvent(HttpContext& c) {
    auto id = EventId(c, "GetVoteEvent");
    if (!id) return;
    auto resp = service_.GetVoteEventByID(c.Ctx(), *id);
    if (!resp) return OperationFailed(c, resp.error(), "VoteEventHandler::GetVoteEvent -> Failed to get vote event");
    logger::FromContext(c).Infof("VoteEventHandler::GetVoteEvent -> Successfully retrieved vote event = {}",
                                 resp->String());
    Success(c, 200, resp->ToJson());
}

void VoteEventHandlerImpl::UpdateVoteEvent(HttpContext& c) {
    auto id = EventId(c, "UpdateVoteEvent");
    if (!id) return;
    // The id is checked before the body, so a request with both wrong is told only about the id.
    auto req = Bind<UpdateVoteEventRequest>(c, "UpdateVoteEvent");
    if (!req) return;
    auto resp = service_.UpdateVoteEvent(c.Ctx(), *id, *req);
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::UpdateVoteEvent -> Failed to update vote event");
    logger::FromContext(c).Infof("VoteEventHandler::UpdateVoteEvent -> Successfully updated vote event = {}",
                                 resp->String());
    Success(c, 200, resp->ToJson());
}

void VoteEventHandlerImpl::DeleteVoteEvent(HttpContext& c) {
    auto id = EventId(c, "DeleteVoteEvent");
    if (!id) return;
    if (auto s = service_.DeleteVoteEvent(c.Ctx(), *id); !s) {
        return OperationFailed(c, s.error(), "VoteEventHandler::DeleteVoteEvent -> Failed to delete vote event");
    }
    logger::FromContext(c).Info("VoteEventHandler::DeleteVoteEvent -> Successfully deleted vote event");
    // There is no record left to return, so a message object fills the envelope and the status is
    // 200 rather than an empty 204.
    Success(c, 200, json::object{{"message", "Vote event deleted successfully"}});
}

void VoteEventHandlerImpl::CreateCandidate(HttpContext& c) {
    // Nothing is read from the path here: the service gets only the decoded body.
    auto req = Bind<CreateCandidateRequest>(c, "CreateCandidate");
    if (!req) return;
    auto resp = service_.CreateCandidate(c.Ctx(), *req);
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::CreateCandidate -> Failed to create candidate");
    logger::FromContext(c).Infof("VoteEventHandler::CreateCandidate -> Successfully created candidate = {}",
                                 resp->String());
    Success(c, 201, resp->ToJson());
}

void VoteEventHandlerImpl::SubmitVote(HttpContext& c) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) return sendErrorResponse(c, 401, "Unauthorized");
    // The voter is taken from the authenticated caller and passed apart from the body, so a ballot
    // is submitted under the caller's identity.
    const Uuid user_id = (*caller)->UserID;
    auto req = Bind<SubmitVoteRequest>(c, "SubmitVote");
    if (!req) return;
    auto resp = service_.SubmitVote(c.Ctx(), user_id, *req);
    if (!resp) {
        // The table must be passed explicitly: without this argument the shorter overload would be
        // chosen and a refused ballot would answer 500 instead of 400.
        return OperationFailed(c, resp.error(), "VoteEventHandler::SubmitVote -> Failed to submit vote",
                               kBallotStatuses);
    }
    logger::FromContext(c).Infof("VoteEventHandler::SubmitVote -> Successfully submitted vote = {}", resp->String());
    Success(c, 201, resp->ToJson());
}

void VoteEventHandlerImpl::GetVoteResults(HttpContext& c) {
    auto id = EventId(c, "GetVoteResults");
    if (!id) return;
    auto resp = service_.GetVoteResults(c.Ctx(), *id);
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::GetVoteResults -> Failed to get vote results");
    logger::FromContext(c).Info("VoteEventHandler::GetVoteResults -> Successfully retrieved vote results");
    Success(c, 200, resp->ToJson());
}

void VoteEventHandlerImpl::CheckVoteStatus(HttpContext& c) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) return sendErrorResponse(c, 401, "Unauthorized");
    const Uuid user_id = (*caller)->UserID;
    // The caller is checked first, so an unauthenticated request with a bad id gets 401, not the
    // id error.
    auto id = EventId(c, "CheckVoteStatus");
    if (!id) return;
    // User first, event second: both are Uuid, so swapping them would still compile and ask about
    // the wrong records.
    auto resp = service_.CheckVoteStatus(c.Ctx(), user_id, *id);
    if (!resp)
        return OperationFailed(c, resp.error(), "VoteEventHandler::CheckVoteStatus -> Failed to check vote status");
    logger::FromContext(c).Info("VoteEventHandler::CheckVoteStatus -> Successfully checked vote status");
    Success(c, 200, resp->ToJson());
}

}  // namespace kelvora
