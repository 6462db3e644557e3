#pragma once

#include "internal/contract/letter.hpp"
#include "internal/contract/search.hpp"
#include "internal/repository/search_repository.hpp"

namespace kelvora {

// Full-text search over the letters of both registers.
class SearchService {
public:
    virtual ~SearchService() = default;

    // A query without a searchable term is refused as "invalid query".
    virtual Result<SearchResponse> Search(const Context& ctx, const SearchRequest& request) const = 0;
    // Probable duplicates of a registered incoming letter, or of a registration not yet sent.
    virtual Result<SimilarLettersResponse> SimilarTo(const Context& ctx, const Uuid& id) const = 0;
    virtual Result<SimilarLettersResponse> SimilarToDraft(const Context& ctx,
                                                          const CreateIncomingLetterRequest& draft) const = 0;
};

class SearchServiceImpl final : public SearchService {
public:
    explicit SearchServiceImpl(const SearchRepository& search) : search_(search) {}

    Result<SearchResponse> Search(const Context& ctx, const SearchRequest& request) const override;
    Result<SimilarLettersResponse> SimilarTo(const Context& ctx, const Uuid& id) const override;
    Result<SimilarLettersResponse> SimilarToDraft(const Context& ctx,
                                                  const CreateIncomingLetterRequest& draft) const override;

private:
    Result<SimilarLettersResponse> Similar(const Context& ctx, const SimilarProbe& probe) const;

    const SearchRepository& search_;
};

}  // namespace kelvora
