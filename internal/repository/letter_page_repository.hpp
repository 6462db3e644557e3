#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/entities/master.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// What a page of letters needs besides the letters; each read succeeds or fails on its own.
struct LetterPageReads {
    Result<std::vector<LetterIncomingAttachment>> attachments;
    Result<std::vector<Priority>> priorities;
    Result<std::vector<Institution>> institutions;
};

// What a page of letters refers to (its attachments, priorities and institutions), one statement each
// for the whole page.
class LetterPageRepository {
public:
    virtual ~LetterPageRepository() = default;

    virtual Result<std::vector<Priority>> PrioritiesByIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
    virtual Result<std::vector<Institution>> InstitutionsByIDs(const Context& ctx,
                                                               const std::vector<Uuid>& ids) const = 0;
    // The attachments of the letters (of the register named) and the priorities and institutions by id,
    // as ListByLetters, PrioritiesByIDs and InstitutionsByIDs read them, in one round trip. An empty list
    // reads nothing.
    virtual LetterPageReads PageReads(const Context& ctx, const std::vector<Uuid>& letter_ids,
                                      const std::vector<Uuid>& priority_ids, const std::vector<Uuid>& institution_ids,
                                      LetterKind kind = LetterKind::kIncoming) const = 0;
};

class LetterPageRepositoryImpl final : public LetterPageRepository {
public:
    explicit LetterPageRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<Priority>> PrioritiesByIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;
    Result<std::vector<Institution>> InstitutionsByIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;
    LetterPageReads PageReads(const Context& ctx, const std::vector<Uuid>& letter_ids,
                              const std::vector<Uuid>& priority_ids, const std::vector<Uuid>& institution_ids,
                              LetterKind kind = LetterKind::kIncoming) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
