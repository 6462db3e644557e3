#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/attachment_text_service.hpp"
#include "internal/service/search_service.hpp"

namespace kelvora {

// HTTP side of the full-text search: the resource answers, no log lines.
class SearchHandlerImpl final : public SearchHandler {
public:
    SearchHandlerImpl(const SearchService& service, const AttachmentTextService& texts)
        : service_(service), texts_(texts) {}

    void Search(HttpContext& c) override;
    void Similar(HttpContext& c) override;
    void SimilarToDraft(HttpContext& c) override;
    void IncomingAttachmentText(HttpContext& c) override;

private:
    const SearchService& service_;
    const AttachmentTextService& texts_;
};

}  // namespace kelvora
