/*
 * Puts an abstract interface between the callers and the outgoing letter processor, so that code
 * holding the base type can be given another implementation. A call enters through a virtual
 * method, reaches the implementation and goes on to the processor it refers to; the result travels
 * back the same way. The implementation holds no state besides that reference, so this layer
 * itself asks for no order of calls. Result, Context, Uuid and the request and response types all
 * arrive through the processor's header.
 */
#pragma once

#include "internal/processor/letter_outgoing_processor.hpp"

namespace kelvora {

// The outgoing register's operations the handler calls; each is forwarded unchanged to the processor.
class LetterOutgoingService {
public:
    // Virtual so that an implementation deleted through a pointer to this base is destroyed as its
    // own type.
    virtual ~LetterOutgoingService() = default;

    // Pure virtual, as are the operations below: an implementation that leaves one out stays
    // abstract and cannot be created.
    virtual Result<OutgoingLetterResponse> Create(const Context& ctx,
                                                  const CreateOutgoingLetterRequest& request) const = 0;
    virtual Result<OutgoingLetterResponse> Get(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListOutgoingLettersResponse> List(const Context& ctx,
                                                     const ListOutgoingLettersRequest& request) const = 0;
    virtual Result<OutgoingLetterResponse> Update(const Context& ctx, const Uuid& id,
                                                  const UpdateOutgoingLetterRequest& request) const = 0;
    virtual Status Delete(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<OutgoingLetterResponse> Approve(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<OutgoingLetterResponse> Send(const Context& ctx, const Uuid& id,
                                                const SendOutgoingLetterRequest& request) const = 0;
    virtual Result<OutgoingLetterResponse> Cancel(const Context& ctx, const Uuid& id,
                                                  const CancelOutgoingLetterRequest& request) const = 0;
    virtual Result<ListActivityResponse> Activity(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<ListRepliesResponse> Replies(const Context& ctx, const Uuid& incoming_id) const = 0;
};

class LetterOutgoingServiceImpl final : public LetterOutgoingService {
public:
    // Keeps a reference and copies nothing, so the processor must outlive this service. A
    // temporary would also bind to the const reference and be gone once the statement ends.
    explicit LetterOutgoingServiceImpl(const LetterOutgoingProcessor& processor) : processor_(processor) {}

    Result<OutgoingLetterResponse> Create(const Context& ctx,
                                          const CreateOutgoingLetterRequest& request) const override;
    Result<OutgoingLetterResponse> Get(const Context& ctx, const Uuid& id) const override;
    Result<ListOutgoingLettersResponse> List(const Context& ctx,
                                             const ListOutgoingLettersRequest& request) const override;
    Result<OutgoingLetterResponse> Update(const Context& ctx, const Uuid& id,
                                          const UpdateOutgoingLetterRequest& request) const override;
    Status Delete(const Context& ctx, const Uuid& id) const override;
    Result<OutgoingLetterResponse> Approve(const Context& ctx, const Uuid& id) const override;
    Result<OutgoingLetterResponse> Send(const Context& ctx, const Uuid& id,
                                        const SendOutgoingLetterRequest& request) const override;
    Result<OutgoingLetterResponse> Cancel(const Context& ctx, const Uuid& id,
                                          const CancelOutgoingLetterRequest& request) const override;
    Result<ListActivityResponse> Activity(const Context& ctx, const Uuid& id) const override;
    Result<ListRepliesResponse> Replies(const Context& ctx, const Uuid& incoming_id) const override;

private:
    // Const, so the const methods here can call just the processor's const methods. Being a
    // reference, it cannot be pointed at another processor later, and the class has no assignment.
    const LetterOutgoingProcessor& processor_;
};

}  // namespace kelvora
