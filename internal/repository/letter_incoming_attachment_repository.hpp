#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The service's own file store: a stored attachment whose file lies elsewhere is never read, so its
// extraction ends as "external" in the transaction that stores it. Empty host_url: every file is left
// to the extraction worker.
struct AttachmentStore {
    std::string host_url;
    std::string bucket;

    bool Holds(std::string_view file_url) const;
};

// Table letter_incoming_attachments, or letter_outgoing_attachments (the same columns) for the outgoing
// register.
class LetterIncomingAttachmentRepository {
public:
    virtual ~LetterIncomingAttachmentRepository() = default;

    // All rows in one insert, in the given order; ids and times are read back into the records.
    virtual Status CreateBulk(const Context& ctx, std::vector<LetterIncomingAttachment>& attachments) const = 0;
    // The same as part of a batch: the records are read back when the batch runs.
    virtual void CreateBulk(std::vector<LetterIncomingAttachment>& attachments, WriteBatch& batch) const = 0;
    // The letter's attachments, oldest upload first.
    virtual Result<std::vector<LetterIncomingAttachment>> ListByLetter(const Context& ctx,
                                                                       const Uuid& letter_id) const = 0;
    // The attachments of several letters in one statement, oldest upload first.
    virtual Result<std::vector<LetterIncomingAttachment>> ListByLetters(const Context& ctx,
                                                                        const std::vector<Uuid>& letter_ids) const = 0;
};

class LetterIncomingAttachmentRepositoryImpl final : public LetterIncomingAttachmentRepository {
public:
    explicit LetterIncomingAttachmentRepositoryImpl(DbExecutor db, LetterKind kind = LetterKind::kIncoming,
                                                    AttachmentStore store = {})
        : db_(db), kind_(kind), store_(std::move(store)) {}

    Status CreateBulk(const Context& ctx, std::vector<LetterIncomingAttachment>& attachments) const override;
    void CreateBulk(std::vector<LetterIncomingAttachment>& attachments, WriteBatch& batch) const override;
    Result<std::vector<LetterIncomingAttachment>> ListByLetter(const Context& ctx,
                                                               const Uuid& letter_id) const override;
    // The statement of ListByLetters for letter ids that are not empty, to run together with others;
    // its rows are read with ReadAttachments.
    static Statement ListByLettersStatement(const std::vector<Uuid>& letter_ids,
                                            LetterKind kind = LetterKind::kIncoming);
    static Result<std::vector<LetterIncomingAttachment>> ReadAttachments(const Rows& rows);
    Result<std::vector<LetterIncomingAttachment>> ListByLetters(const Context& ctx,
                                                                const std::vector<Uuid>& letter_ids) const override;

private:
    DbExecutor db_;
    LetterKind kind_;
    AttachmentStore store_;
};

}  // namespace kelvora
