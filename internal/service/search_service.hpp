#pragma once

#include "internal/contract/search.hpp"
#include "internal/repository/search_repository.hpp"

namespace kelvora {

// Full-text search over the letters of both registers.
class SearchService {
public:
    virtual ~SearchService() = default;

    // A query without a searchable term is refused as "invalid query".
    virtual Result<SearchResponse> Search(const Context& ctx, const SearchRequest& request) const = 0;
};

class SearchServiceImpl final : public SearchService {
public:
    explicit SearchServiceImpl(const SearchRepository& search) : search_(search) {}

    Result<SearchResponse> Search(const Context& ctx, const SearchRequest& request) const override;

private:
    const SearchRepository& search_;
};

}  // namespace kelvora
