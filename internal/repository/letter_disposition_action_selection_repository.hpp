#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_disposition_actions. Takes part in the transaction the context carries.
class LetterDispositionActionSelectionRepository {
public:
    explicit LetterDispositionActionSelectionRepository(DbExecutor db) : db_(db) {}

    // All rows in one insert, read back into the records; an empty list issues nothing.
    Status CreateBulk(const Context& ctx, std::vector<LetterDispositionActionSelection>& selections) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
