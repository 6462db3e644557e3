#include "internal/processor/activity_log_processor.hpp"

namespace kelvora {

Status ActivityLogProcessorImpl::Write(const Context& ctx, const ActivityEntry& entry) const {
    LetterIncomingActivityLog log;
    log.LetterID = entry.letter_id;
    log.ActionType = std::string(entry.action_type);
    log.ActorUserID = entry.actor_user_id;
    log.ActorDepartmentID = entry.actor_department_id;
    log.TargetType = entry.target_type;
    log.TargetID = entry.target_id;
    log.FromStatus = entry.from_status;
    log.ToStatus = entry.to_status;
    log.Context = json::object(entry.details);  // always an object, empty when there are no details
    return repository_.Create(ctx, entry.kind, log);
}

}  // namespace kelvora
