#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/search.hpp"
#include "internal/repository/bounded_count.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

struct SearchFilter {
    std::string Query;                // web search syntax
    std::optional<std::string> Kind;  // "incoming" or "outgoing"; none: both registers
    std::optional<std::string> Status;
    std::optional<Time> From;
    std::optional<Time> To;
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
};

struct SearchPage {
    std::vector<SearchHit> Hits;
    BoundedCount Total;
};

// Table letter_search_documents (kept by triggers on the letters and their discussions).
class SearchRepository {
public:
    virtual ~SearchRepository() = default;

    // False when the query holds no term that can be searched for.
    virtual Result<bool> Searchable(const Context& ctx, const std::string& query) const = 0;
    // The matches by rank, then newest first, and their count.
    virtual Result<SearchPage> Search(const Context& ctx, const SearchFilter& filter) const = 0;
    // The live incoming letter's columns that duplicates are found by; "record not found" when none.
    virtual Result<SimilarProbe> ProbeOf(const Context& ctx, const Uuid& id) const = 0;
    // Live incoming letters that are probably the same one, most alike first.
    virtual Result<std::vector<SimilarLetter>> Similar(const Context& ctx, const SimilarProbe& probe) const = 0;
};

class SearchRepositoryImpl final : public SearchRepository {
public:
    explicit SearchRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<bool> Searchable(const Context& ctx, const std::string& query) const override;
    Result<SearchPage> Search(const Context& ctx, const SearchFilter& filter) const override;
    Result<SimilarProbe> ProbeOf(const Context& ctx, const Uuid& id) const override;
    Result<std::vector<SimilarLetter>> Similar(const Context& ctx, const SimilarProbe& probe) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
