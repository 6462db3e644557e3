/*
 * Declares the write side of the incoming letters' recipients: an interface and its implementation
 * over a DbExecutor. Rows are stored either at once or as part of a caller's batch, together with
 * its other writes.
 */
#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Table letter_incoming_recipients.
class LetterIncomingRecipientRepository {
public:
    virtual ~LetterIncomingRecipientRepository() = default;

    // All rows in one insert; an empty list issues nothing.
    virtual Status CreateBulk(const Context& ctx, std::vector<LetterIncomingRecipient>& recipients) const = 0;
    // Only queues the insert, so a database error shows up when the caller runs the batch, not
    // here.
    virtual void CreateBulk(std::vector<LetterIncomingRecipient>& recipients, WriteBatch& batch) const = 0;
};

class LetterIncomingRecipientRepositoryImpl final : public LetterIncomingRecipientRepository {
public:
    explicit LetterIncomingRecipientRepositoryImpl(DbExecutor db) : db_(db) {}

    Status CreateBulk(const Context& ctx, std::vector<LetterIncomingRecipient>& recipients) const override;
    void CreateBulk(std::vector<LetterIncomingRecipient>& recipients, WriteBatch& batch) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
