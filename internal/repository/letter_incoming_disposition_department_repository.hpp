#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_dispositions_department. Takes part in the transaction the context carries.
class LetterIncomingDispositionDepartmentRepository {
public:
    explicit LetterIncomingDispositionDepartmentRepository(DbExecutor db) : db_(db) {}

    // All rows in one insert, read back into the records; an empty list fails with "empty slice found".
    Status CreateBulk(const Context& ctx, std::vector<LetterIncomingDispositionDepartment>& departments) const;

private:
    DbExecutor db_;
};

}  // namespace kelvora
