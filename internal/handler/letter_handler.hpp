/*
 * Declares the letter routes as a thin layer over LetterService. The handler keeps no state of its
 * own besides the service reference, so nothing is carried from one request to the next.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/letter_service.hpp"

namespace kelvora {

// HTTP side of incoming letters, dispositions and discussions: the plain resource answers, no log lines.
class LetterHandlerImpl final : public LetterHandler {
public:
    explicit LetterHandlerImpl(const LetterService& service) : service_(service) {}

    void CreateIncomingLetter(HttpContext& c) override;
    void GetIncomingLetter(HttpContext& c) override;
    void ListIncomingLetters(HttpContext& c) override;
    void UpdateIncomingLetter(HttpContext& c) override;
    void DeleteIncomingLetter(HttpContext& c) override;
    void VerifyIncomingLetter(HttpContext& c) override;
    void CreateDispositions(HttpContext& c) override;
    void GetEnhancedDispositionsByLetter(HttpContext& c) override;
    void CreateDiscussion(HttpContext& c) override;
    void UpdateDiscussion(HttpContext& c) override;

private:
    // Not owned: the service has to outlive the handler. Being const, it offers the handler only
    // its const operations.
    const LetterService& service_;
};

}  // namespace kelvora
