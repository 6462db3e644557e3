/*
 * Passes calls on outgoing letters straight to the processor and returns its Result or Status as
 * it came, with no check, retry or error mapping on the way.
 */
#include "internal/service/letter_outgoing_service.hpp"

namespace kelvora {

Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Create(const Context& ctx,
                                                                 const CreateOutgoingLetterRequest& request) const {
    return processor_.Create(ctx, request);
}

Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Get(const Context& ctx, const Uuid& id) const {
    return processor_.Get(ctx, id);
}

Result<ListOutgoingLettersResponse> LetterOutgoingServiceImpl::List(const Context& ctx,
                                                                    const ListOutgoingLettersRequest& request) const {
    return processor_.List(ctx, request);
}

Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Update(const Context& ctx, const Uuid& id,
                                                                 const UpdateOutgoingLetterRequest& request) const {
    return processor_.Update(ctx, id, request);
}

// Returns a bare Status, so the caller learns of success or gets the processor's error, and no
// letter comes back in either case.
Status LetterOutgoingServiceImpl::Delete(const Context& ctx, const Uuid& id) const {
    return processor_.Delete(ctx, id);
}

Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Approve(const Context& ctx, const Uuid& id) const {
    return processor_.Approve(ctx, id);
}

// The id and the request go down in one call; this layer does no step before or after it, so it
// has nothing to undo when the processor fails.
Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Send(const Context& ctx, const Uuid& id,
                                                               const SendOutgoingLetterRequest& request) const {
    return processor_.Send(ctx, id, request);
}

Result<OutgoingLetterResponse> LetterOutgoingServiceImpl::Cancel(const Context& ctx, const Uuid& id,
                                                                 const CancelOutgoingLetterRequest& request) const {
    return processor_.Cancel(ctx, id, request);
}

Result<ListActivityResponse> LetterOutgoingServiceImpl::Activity(const Context& ctx, const Uuid& id) const {
    return processor_.Activity(ctx, id);
}

// Takes the id of an incoming letter, unlike the methods above that work on one outgoing letter.
// Both kinds are plain Uuid values, so the compiler does not catch the wrong one.
Result<ListRepliesResponse> LetterOutgoingServiceImpl::Replies(const Context& ctx, const Uuid& incoming_id) const {
    return processor_.Replies(ctx, incoming_id);
}

}  // namespace kelvora
