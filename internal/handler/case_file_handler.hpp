/*
 * Declares the route methods that pass case-file requests on to one service. Close and Reopen
 * share a helper, as do the two letter lookups, so each pair differs only in one fixed argument.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/case_file_service.hpp"

namespace kelvora {

// HTTP side of case files: the resource answers, no log lines.
class CaseFileHandlerImpl final : public CaseFileHandler {
public:
    explicit CaseFileHandlerImpl(const CaseFileService& service) : service_(service) {}

    void Create(HttpContext& c) override;
    void List(HttpContext& c) override;
    void Get(HttpContext& c) override;
    void Update(HttpContext& c) override;
    void Close(HttpContext& c) override;
    void Reopen(HttpContext& c) override;
    void AddLetter(HttpContext& c) override;
    void RemoveLetter(HttpContext& c) override;
    void Letters(HttpContext& c) override;
    void OfIncomingLetter(HttpContext& c) override;
    void OfOutgoingLetter(HttpContext& c) override;

private:
    void SetOpen(HttpContext& c, bool open);
    void OfLetter(HttpContext& c, LetterKind kind);

    // Not owned: the service must outlive the handler.
    const CaseFileService& service_;
};

}  // namespace kelvora
