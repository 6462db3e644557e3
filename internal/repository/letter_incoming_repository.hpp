#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/list_key.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The list's condition and page: live letters, optionally of one status and matching a text.
struct LetterListFilter {
    std::optional<std::string> Status;
    std::optional<std::string> Query;  // matched with ILIKE against subject and reference number
    std::optional<Time> DueBefore;     // letters due strictly before; a letter without due date never matches
    std::optional<Time> DueAfter;      // likewise strictly after
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
    // Paging by key: the page starts after this letter (Offset is not used), and the page reports the
    // key of its last letter when more follow.
    bool ByKey = false;
    std::optional<ListKey> After;  // none: from the start
};

struct LetterPage {
    std::vector<LetterIncoming> Letters;
    std::int64_t Total = 0;
    bool TotalIsLowerBound = false;  // a counted filter matched more than kExactCountLimit letters
    std::optional<ListKey> Next;     // paging by key, when a page follows: its last letter's key
};

// The list's condition over letters_incoming_search (live letters only), its values appended to params.
std::string LetterListCondition(const LetterListFilter& filter, Params& params);

// Table letters_incoming.
class LetterIncomingRepository {
public:
    virtual ~LetterIncomingRepository() = default;

    virtual Status Create(const Context& ctx, LetterIncoming& letter) const = 0;
    // Create as part of a batch: the stored row is read into the record when the batch runs.
    virtual void Create(LetterIncoming& letter, WriteBatch& batch) const = 0;
    // Removed letters too; "record not found" when no row has the id.
    virtual Result<LetterIncoming> Get(const Context& ctx, const Uuid& id) const = 0;
    // Only a live letter; a removed one is "record not found".
    virtual Result<LetterIncoming> GetLive(const Context& ctx, const Uuid& id) const = 0;
    // Writes the named columns (and updated_at, also into the record) of the live row with the letter's id.
    virtual Status Update(const Context& ctx, LetterIncoming& letter,
                          const std::vector<std::string_view>& columns) const = 0;
    // Marks a live letter removed; no matching row is no error.
    virtual Status SoftDelete(const Context& ctx, const Uuid& id) const = 0;
    // The count of matching letters, then the page ordered newest first.
    virtual Result<LetterPage> List(const Context& ctx, const LetterListFilter& filter) const = 0;
};

class LetterIncomingRepositoryImpl final : public LetterIncomingRepository {
public:
    explicit LetterIncomingRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterIncoming& letter) const override;
    void Create(LetterIncoming& letter, WriteBatch& batch) const override;
    Result<LetterIncoming> Get(const Context& ctx, const Uuid& id) const override;
    Result<LetterIncoming> GetLive(const Context& ctx, const Uuid& id) const override;
    Status Update(const Context& ctx, LetterIncoming& letter,
                  const std::vector<std::string_view>& columns) const override;
    Status SoftDelete(const Context& ctx, const Uuid& id) const override;
    Result<LetterPage> List(const Context& ctx, const LetterListFilter& filter) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
