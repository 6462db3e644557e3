/*
 * Declares the outgoing register's routes over LetterOutgoingService. The service reference is the
 * handler's only member, so requests share nothing through the handler itself.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/letter_outgoing_service.hpp"

namespace kelvora {

// HTTP side of the outgoing register: the resource answers, no log lines.
class LetterOutgoingHandlerImpl final : public LetterOutgoingHandler {
public:
    explicit LetterOutgoingHandlerImpl(const LetterOutgoingService& service) : service_(service) {}

    void Create(HttpContext& c) override;
    void List(HttpContext& c) override;
    void Get(HttpContext& c) override;
    void Update(HttpContext& c) override;
    void Delete(HttpContext& c) override;
    void Approve(HttpContext& c) override;
    void Send(HttpContext& c) override;
    void Cancel(HttpContext& c) override;
    void Activity(HttpContext& c) override;
    void IncomingReplies(HttpContext& c) override;

private:
    // Borrowed, not owned, so the service has to live at least as long as the handler. Const
    // limits the handler to the service's const operations.
    const LetterOutgoingService& service_;
};

}  // namespace kelvora
