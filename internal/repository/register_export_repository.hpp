#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/list_key.hpp"
#include "internal/entities/register_export.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

// One batch of an export: the list's letters registered in [From, To), in list order (newest first),
// after the key of the batch before.
struct RegisterBatch {
    std::optional<Time> From;  // created_at at or after
    std::optional<Time> To;    // created_at before
    std::optional<ListKey> After;
    std::int64_t Limit = 500;
};

// The reads of a register export, a batch at a time, and its log.
class RegisterExportRepository {
public:
    virtual ~RegisterExportRepository() = default;
    // The incoming list's letters of the batch with their sender, priority and attachments' names.
    virtual Result<std::vector<RegisterRow>> Incoming(const Context& ctx, const LetterListFilter& filter,
                                                      const RegisterBatch& batch) const = 0;
    // The outgoing list's letters likewise, with their recipient.
    virtual Result<std::vector<RegisterRow>> Outgoing(const Context& ctx, const OutgoingListFilter& filter,
                                                      const RegisterBatch& batch) const = 0;
    // One row of register_activity_logs; the id and occurred_at are set here.
    virtual Status Log(const Context& ctx, RegisterActivityLog& log) const = 0;
};

class RegisterExportRepositoryImpl final : public RegisterExportRepository {
public:
    explicit RegisterExportRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::vector<RegisterRow>> Incoming(const Context& ctx, const LetterListFilter& filter,
                                              const RegisterBatch& batch) const override;
    Result<std::vector<RegisterRow>> Outgoing(const Context& ctx, const OutgoingListFilter& filter,
                                              const RegisterBatch& batch) const override;
    Status Log(const Context& ctx, RegisterActivityLog& log) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
