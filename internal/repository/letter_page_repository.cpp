/*
 * Fetches the records a page of letters points to, one kind at a time or as a batch. The batch
 * works in two passes: the first queues statements and notes their positions, the second uses
 * those positions to route each result to its own field. The single-kind methods go straight
 * through the record layer.
 */
#include "internal/repository/letter_page_repository.hpp"

#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

Result<std::vector<Priority>> LetterPageRepositoryImpl::PrioritiesByIDs(const Context& ctx,
                                                                        const std::vector<Uuid>& ids) const {
    return record::FindByKeys(db_, ctx, tables::Priorities(), "id", ids);
}

Result<std::vector<Institution>> LetterPageRepositoryImpl::InstitutionsByIDs(const Context& ctx,
                                                                             const std::vector<Uuid>& ids) const {
    return record::FindByKeys(db_, ctx, tables::Institutions(), "id", ids);
}

LetterPageReads LetterPageRepositoryImpl::PageReads(const Context& ctx, const std::vector<Uuid>& letter_ids,
                                                    const std::vector<Uuid>& priority_ids,
                                                    const std::vector<Uuid>& institution_ids, LetterKind kind) const {
    // Each part starts as a successful empty list, which is what the caller gets for a kind
    // without ids.
    LetterPageReads out{std::vector<LetterIncomingAttachment>{}, std::vector<Priority>{}, std::vector<Institution>{}};
    std::vector<Statement> statements;
    statements.reserve(3);
    // Index of each read in statements, -1 while it has none. With no letters but some priorities
    // and institutions, these end as -1, 0 and 1.
    int attachments = -1, priorities = -1, institutions = -1;
    if (!letter_ids.empty()) {
        attachments = static_cast<int>(statements.size());
        statements.push_back(LetterIncomingAttachmentRepositoryImpl::ListByLettersStatement(letter_ids, kind));
    }
    auto by_keys = [&](const auto& table, const std::vector<Uuid>& ids, int& slot, auto& result) {
        if (ids.empty()) return;
        auto st = record::FindByKeysStatement(table, "id", ids);
        if (!st) {
            // The slot stays -1 here, so the second pass skips this part and the error survives
            // while the others still run.
            result = Fail(st.error());
            return;
        }
        slot = static_cast<int>(statements.size());
        statements.push_back(std::move(*st));
    };
    by_keys(tables::Priorities(), priority_ids, priorities, out.priorities);
    by_keys(tables::Institutions(), institution_ids, institutions, out.institutions);
    if (statements.empty()) return out;

    auto results = db_.ExecAll(ctx, statements);
    auto read = [&](int slot, auto& result, auto reader) {
        if (slot < 0) return;
        // Results come back in the order the statements were queued, so the slot taken then finds
        // the matching rows.
        auto& rows = results[static_cast<std::size_t>(slot)];
        if (!rows) {
            result = Fail(rows.error());
            return;
        }
        result = reader(*rows);
    };
    read(attachments, out.attachments,
         [](const Rows& rows) { return LetterIncomingAttachmentRepositoryImpl::ReadAttachments(rows); });
    read(priorities, out.priorities, [](const Rows& rows) { return record::ReadAll(tables::Priorities(), rows); });
    read(institutions, out.institutions,
         [](const Rows& rows) { return record::ReadAll(tables::Institutions(), rows); });
    return out;
}

}  // namespace kelvora
