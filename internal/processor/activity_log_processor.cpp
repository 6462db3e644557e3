#include "internal/processor/activity_log_processor.hpp"

namespace kelvora {

Status ActivityLogProcessorImpl::Log(const Context& ctx, std::string_view action_type,
                                     std::optional<Uuid> actor_user_id, std::optional<Uuid> actor_department_id,
                                     std::optional<std::string> target_type, std::optional<Uuid> target_id,
                                     std::optional<std::string> from_status, std::optional<std::string> to_status,
                                     const json::object& details, const Uuid& letter_id) const {
    LetterIncomingActivityLog log;
    log.LetterID = letter_id;
    log.ActionType = std::string(action_type);
    log.ActorUserID = actor_user_id;
    log.ActorDepartmentID = actor_department_id;
    log.TargetType = std::move(target_type);
    log.TargetID = target_id;
    log.FromStatus = std::move(from_status);
    log.ToStatus = std::move(to_status);
    log.Context = json::object(details);  // always an object, empty when there are no details
    auto at = chain_.Open(ctx, letter_kind::kIncoming, letter_id);
    if (!at) return Fail(at.error());
    return chain_.AppendLog(ctx, *at, log);
}

Status ActivityLogProcessorImpl::LogAt(const Context& ctx, ChainPosition& at, LetterIncomingActivityLog log) const {
    if (!log.Context) log.Context = json::object();
    return chain_.AppendLog(ctx, at, log);
}

Status ActivityLogProcessorImpl::Chain(const Context& ctx, const Uuid& letter_id) const {
    auto at = chain_.Open(ctx, letter_kind::kIncoming, letter_id);
    if (!at) return Fail(at.error());
    return chain_.Append(ctx, *at);
}

}  // namespace kelvora
