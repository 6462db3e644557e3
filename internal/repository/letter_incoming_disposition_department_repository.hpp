#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_dispositions_department.
class LetterIncomingDispositionDepartmentRepository {
public:
    virtual ~LetterIncomingDispositionDepartmentRepository() = default;

    // All rows in one insert, read back into the records; an empty list fails with "empty slice found".
    virtual Status CreateBulk(const Context& ctx,
                              std::vector<LetterIncomingDispositionDepartment>& departments) const = 0;
};

class LetterIncomingDispositionDepartmentRepositoryImpl final : public LetterIncomingDispositionDepartmentRepository {
public:
    explicit LetterIncomingDispositionDepartmentRepositoryImpl(DbExecutor db) : db_(db) {}

    Status CreateBulk(const Context& ctx, std::vector<LetterIncomingDispositionDepartment>& departments) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
