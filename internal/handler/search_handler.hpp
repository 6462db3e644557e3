#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/search_service.hpp"

namespace kelvora {

// HTTP side of the full-text search: the resource answers, no log lines.
class SearchHandlerImpl final : public SearchHandler {
public:
    explicit SearchHandlerImpl(const SearchService& service) : service_(service) {}

    void Search(HttpContext& c) override;
    void Similar(HttpContext& c) override;
    void SimilarToDraft(HttpContext& c) override;

private:
    const SearchService& service_;
};

}  // namespace kelvora
