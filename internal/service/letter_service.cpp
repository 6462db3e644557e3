/*
 * Carries the calls on incoming letters, their dispositions and their discussions to one
 * processor, whose answer or error goes back to the caller untouched.
 */
#include "internal/service/letter_service.hpp"

namespace kelvora {

Result<IncomingLetterResponse> LetterServiceImpl::CreateIncomingLetter(
    const Context& ctx, const CreateIncomingLetterRequest& request) const {
    return processor_.CreateIncomingLetter(ctx, request);
}

// Takes the id alone and answers with a verification response, not with the letter; a caller that
// wants the letter too asks GetIncomingLetterByID.
Result<LetterVerificationResponse> LetterServiceImpl::VerifyIncomingLetter(const Context& ctx, const Uuid& id) const {
    return processor_.VerifyIncomingLetter(ctx, id);
}

Result<IncomingLetterResponse> LetterServiceImpl::GetIncomingLetterByID(const Context& ctx, const Uuid& id) const {
    return processor_.GetIncomingLetterByID(ctx, id);
}

Result<ListIncomingLettersResponse> LetterServiceImpl::ListIncomingLetters(
    const Context& ctx, const ListIncomingLettersRequest& request) const {
    return processor_.ListIncomingLetters(ctx, request);
}

Result<IncomingLetterResponse> LetterServiceImpl::UpdateIncomingLetter(
    const Context& ctx, const Uuid& id, const UpdateIncomingLetterRequest& request) const {
    return processor_.UpdateIncomingLetter(ctx, id, request);
}

Status LetterServiceImpl::SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const {
    return processor_.SoftDeleteIncomingLetter(ctx, id);
}

// No letter id is passed beside the request, unlike in CreateDiscussion, so the processor gets the
// request as its one source of input apart from the context. The answer is a list, since one call
// can create several dispositions.
Result<ListDispositionsResponse> LetterServiceImpl::CreateDispositions(
    const Context& ctx, const CreateLetterDispositionRequest& request) const {
    return processor_.CreateDispositions(ctx, request);
}

Result<ListEnhancedDispositionsResponse> LetterServiceImpl::GetEnhancedDispositionsByLetter(
    const Context& ctx, const Uuid& letter_id) const {
    return processor_.GetEnhancedDispositionsByLetter(ctx, letter_id);
}

Result<LetterDiscussionResponse> LetterServiceImpl::CreateDiscussion(
    const Context& ctx, const Uuid& letter_id, const CreateLetterDiscussionRequest& request) const {
    return processor_.CreateDiscussion(ctx, letter_id, request);
}

// Both ids have the type Uuid, so swapping them would still compile. The order is the letter
// first, then the discussion, here and in the processor's method. This layer does not check that
// the discussion belongs to the letter.
Result<LetterDiscussionResponse> LetterServiceImpl::UpdateDiscussion(
    const Context& ctx, const Uuid& letter_id, const Uuid& discussion_id,
    const UpdateLetterDiscussionRequest& request) const {
    return processor_.UpdateDiscussion(ctx, letter_id, discussion_id, request);
}

}  // namespace kelvora
