#include "internal/processor/activity_log_processor.hpp"

namespace kelvora {

Status ActivityLogProcessorImpl::Log(const Context& ctx, const ActivityEvent& event) const {
    LetterIncomingActivityLog log;
    log.LetterID = event.LetterID;
    log.ActionType = std::string(event.ActionType);
    log.ActorUserID = event.ActorUserID;
    log.ActorDepartmentID = event.ActorDepartmentID;
    log.TargetType = event.TargetType;
    log.TargetID = event.TargetID;
    log.FromStatus = event.FromStatus;
    log.ToStatus = event.ToStatus;
    log.Context = json::object(event.Details);  // always an object, empty when there are no details
    return repository_.Create(ctx, log);
}

}  // namespace kelvora
