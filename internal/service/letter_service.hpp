/*
 * Declares one interface for incoming letters and what hangs on them, dispositions and
 * discussions, together with the implementation that sits on the letter processor. Callers work
 * against the abstract class; the virtual call lands in the implementation, which relays it and
 * returns the processor's Result or Status. No data is cached between calls, so two calls in a row
 * both reach the processor. The signatures appear in the interface, in the implementation and in
 * the source file, and a change to one has to be made in all three.
 */
#pragma once

#include "internal/processor/letter_processor.hpp"

namespace kelvora {

// The letter operations the handler calls; each is forwarded unchanged to the letter processor.
class LetterService {
public:
    // Needed because the class is meant to be used through its base: without it, deleting an
    // implementation through a LetterService pointer would be undefined behaviour.
    virtual ~LetterService() = default;

    // The operations are const, so a caller can hold the service by const reference even for those
    // that create or change letters; const speaks of the service object, not of the stored data.
    virtual Result<IncomingLetterResponse> CreateIncomingLetter(const Context& ctx,
                                                                const CreateIncomingLetterRequest& request) const = 0;
    virtual Result<IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListIncomingLettersResponse> ListIncomingLetters(
        const Context& ctx, const ListIncomingLettersRequest& request) const = 0;
    virtual Result<IncomingLetterResponse> UpdateIncomingLetter(const Context& ctx, const Uuid& id,
                                                                const UpdateIncomingLetterRequest& request) const = 0;
    // Gives a Status and no letter, so success carries no data to show.
    virtual Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<LetterVerificationResponse> VerifyIncomingLetter(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListDispositionsResponse> CreateDispositions(
        const Context& ctx, const CreateLetterDispositionRequest& request) const = 0;
    virtual Result<ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(const Context& ctx,
                                                                                     const Uuid& letter_id) const = 0;
    virtual Result<LetterDiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                              const CreateLetterDiscussionRequest& request) const = 0;
    virtual Result<LetterDiscussionResponse> UpdateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                              const Uuid& discussion_id,
                                                              const UpdateLetterDiscussionRequest& request) const = 0;
};

// Not marked final, so a class may derive from it and override single operations while the rest
// still go to the processor.
class LetterServiceImpl : public LetterService {
public:
    // Explicit, so a processor is not silently turned into a service where one is expected. The
    // argument is kept by reference and has to live longer than this object.
    explicit LetterServiceImpl(const LetterProcessor& processor) : processor_(processor) {}

    // With override, a signature that drifts from the interface fails to compile instead of
    // quietly adding an unrelated method; this holds for the operations below as well.
    Result<IncomingLetterResponse> CreateIncomingLetter(const Context& ctx,
                                                        const CreateIncomingLetterRequest& request) const override;
    Result<IncomingLetterResponse> GetIncomingLetterByID(const Context& ctx, const Uuid& id) const override;
    Result<ListIncomingLettersResponse> ListIncomingLetters(const Context& ctx,
                                                            const ListIncomingLettersRequest& request) const override;
    Result<IncomingLetterResponse> UpdateIncomingLetter(const Context& ctx, const Uuid& id,
                                                        const UpdateIncomingLetterRequest& request) const override;
    Status SoftDeleteIncomingLetter(const Context& ctx, const Uuid& id) const override;
    Result<LetterVerificationResponse> VerifyIncomingLetter(const Context& ctx, const Uuid& id) const override;
    Result<ListDispositionsResponse> CreateDispositions(const Context& ctx,
                                                        const CreateLetterDispositionRequest& request) const override;
    Result<ListEnhancedDispositionsResponse> GetEnhancedDispositionsByLetter(const Context& ctx,
                                                                             const Uuid& letter_id) const override;
    Result<LetterDiscussionResponse> CreateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                      const CreateLetterDiscussionRequest& request) const override;
    Result<LetterDiscussionResponse> UpdateDiscussion(const Context& ctx, const Uuid& letter_id,
                                                      const Uuid& discussion_id,
                                                      const UpdateLetterDiscussionRequest& request) const override;

private:
    // Not owned: destroying the service leaves the processor alone. Copies of the service refer to
    // the same processor, and no lock guards it here, so whether calls may run at the same time
    // depends on the processor.
    const LetterProcessor& processor_;
};

}  // namespace kelvora
