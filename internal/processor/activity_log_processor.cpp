/*
 * Turns activity events into log rows and appends them to a letter's chain. Log and Chain open the
 * chain position themselves and report failure as a Status, while LogAt works on a position and a
 * batch its caller holds.
 */
#include "internal/processor/activity_log_processor.hpp"

namespace kelvora {

namespace {

LetterIncomingActivityLog RowOf(const ActivityEvent& event) {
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
    return log;
}

}  // namespace

Status ActivityLogProcessorImpl::Log(const Context& ctx, const ActivityEvent& event) const {
    auto at = chain_.Open(ctx, LetterKindName(event.Kind), event.LetterID);
    // Without a position nothing is appended, and the error from Open goes back to the caller.
    if (!at) return Fail(at.error());
    LetterIncomingActivityLog log = RowOf(event);
    return chain_.AppendLog(ctx, *at, log);
}

// Opens nothing: at must already be the position for this event's letter, as event.Kind is not
// consulted here.
void ActivityLogProcessorImpl::LogAt(ChainPosition& at, const ActivityEvent& event, WriteBatch& batch) const {
    LetterIncomingActivityLog log = RowOf(event);
    chain_.AppendLog(at, log, batch);
}

// Takes no kind and looks the letter up as incoming, so letter_id must belong to an incoming
// letter.
Status ActivityLogProcessorImpl::Chain(const Context& ctx, const Uuid& letter_id) const {
    auto at = chain_.Open(ctx, letter_kind::kIncoming, letter_id);
    if (!at) return Fail(at.error());
    return chain_.Append(ctx, *at);
}

}  // namespace kelvora
