#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/master.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The priorities and institutions of a page of letters, one statement each. Like the catalogue
// repositories it always reads through the pool and never joins a transaction.
class LetterReferenceRepository {
public:
    explicit LetterReferenceRepository(Db& db) : db_(db) {}

    Result<std::vector<Priority>> PrioritiesByIDs(const Context& ctx, const std::vector<Uuid>& ids) const;
    Result<std::vector<Institution>> InstitutionsByIDs(const Context& ctx, const std::vector<Uuid>& ids) const;

private:
    Db& db_;
};

}  // namespace kelvora
