#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_disposition_actions.
class LetterDispositionActionSelectionRepository {
public:
    virtual ~LetterDispositionActionSelectionRepository() = default;

    // All rows in one insert, read back into the records; an empty list issues nothing.
    virtual Status CreateBulk(const Context& ctx, std::vector<LetterDispositionActionSelection>& selections) const = 0;
};

class LetterDispositionActionSelectionRepositoryImpl final : public LetterDispositionActionSelectionRepository {
public:
    explicit LetterDispositionActionSelectionRepositoryImpl(DbExecutor db) : db_(db) {}

    Status CreateBulk(const Context& ctx, std::vector<LetterDispositionActionSelection>& selections) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
