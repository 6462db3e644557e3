#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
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
};

struct LetterPage {
    std::vector<LetterIncoming> Letters;
    std::int64_t Total = 0;
};

// Table letters_incoming. Takes part in the transaction the context carries.
class LetterIncomingRepository {
public:
    explicit LetterIncomingRepository(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterIncoming& letter) const;
    // Removed letters too; "record not found" when no row has the id.
    Result<LetterIncoming> Get(const Context& ctx, const Uuid& id) const;
    // Only a live letter; a removed one is "record not found".
    Result<LetterIncoming> GetLive(const Context& ctx, const Uuid& id) const;
    // Writes the named columns (and updated_at, also into the record) of the live row with the letter's id.
    Status Update(const Context& ctx, LetterIncoming& letter, const std::vector<std::string_view>& columns) const;
    // Marks a live letter removed; no matching row is no error.
    Status SoftDelete(const Context& ctx, const Uuid& id) const;
    // The count of matching letters, then the page ordered newest first.
    Result<LetterPage> List(const Context& ctx, const LetterListFilter& filter) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
