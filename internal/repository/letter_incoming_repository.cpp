#include "internal/repository/letter_incoming_repository.hpp"

#include <array>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereLiveId = "id = $1 AND deleted_at IS NULL";
// Appended to the update by id, so a removed letter is never changed.
constexpr std::string_view kAndLive = " AND deleted_at IS NULL";
constexpr std::string_view kSoftDelete =
    "UPDATE letters_incoming SET deleted_at = CURRENT_TIMESTAMP WHERE id = $1 AND deleted_at IS NULL";

constexpr std::string_view kListLive = "deleted_at IS NULL";
constexpr std::string_view kListLiveStatus = "deleted_at IS NULL AND status = $1";
constexpr std::string_view kListLiveQuery = "deleted_at IS NULL AND (subject ILIKE $1 OR reference_number ILIKE $1)";
constexpr std::string_view kListLiveStatusQuery =
    "deleted_at IS NULL AND status = $1 AND (subject ILIKE $2 OR reference_number ILIKE $2)";
constexpr std::string_view kListOrder = "created_at DESC";
// Appended to the list's condition; the value is the next parameter.
constexpr std::string_view kAndDueBefore = " AND due_date < $";
constexpr std::string_view kAndDueAfter = " AND due_date > $";

}  // namespace

Status LetterIncomingRepository::Create(const Context& ctx, LetterIncoming& letter) const {
    return record::Insert(DBFromContext(ctx, db_), ctx, tables::Letters(), letter);
}

Result<LetterIncoming> LetterIncomingRepository::Get(const Context& ctx, const Uuid& id) const {
    return record::First(DBFromContext(ctx, db_), ctx, tables::Letters(), kWhereId, {Param(id)});
}

Result<LetterIncoming> LetterIncomingRepository::GetLive(const Context& ctx, const Uuid& id) const {
    return record::First(DBFromContext(ctx, db_), ctx, tables::Letters(), kWhereLiveId, {Param(id)});
}

Status LetterIncomingRepository::Update(const Context& ctx, LetterIncoming& letter,
                                        const std::vector<std::string_view>& columns) const {
    const auto& table = tables::Letters();
    auto mask = record::detail::ColumnMask(table, columns);
    if (!mask) return Fail(mask.error());
    letter.UpdatedAt = Now();
    *mask |= std::uint64_t{1} << table.updated_at();
    Params params;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (*mask & (std::uint64_t{1} << i)) params.push_back(table.col(i).write(letter));
    }
    params.push_back(Param(letter.ID));
    std::string sql = table.UpdateSql(*mask);
    sql += kAndLive;
    auto rows = DBFromContext(ctx, db_).Exec(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    return {};
}

Status LetterIncomingRepository::SoftDelete(const Context& ctx, const Uuid& id) const {
    auto rows = DBFromContext(ctx, db_).Exec(ctx, kSoftDelete, {Param(id)});
    if (!rows) return Fail(rows.error());
    return {};
}

Result<LetterPage> LetterIncomingRepository::List(const Context& ctx, const LetterListFilter& filter) const {
    Db& db = DBFromContext(ctx, db_);
    std::string_view where = kListLive;
    Params params;
    if (filter.Status) params.push_back(Param(*filter.Status));
    if (filter.Query) params.push_back(Param("%" + *filter.Query + "%"));
    if (filter.Status && filter.Query) {
        where = kListLiveStatusQuery;
    } else if (filter.Status) {
        where = kListLiveStatus;
    } else if (filter.Query) {
        where = kListLiveQuery;
    }
    std::string with_due;
    if (filter.DueBefore || filter.DueAfter) {
        with_due = where;
        if (filter.DueBefore) {
            params.push_back(Param(*filter.DueBefore));
            with_due += kAndDueBefore;
            with_due += std::to_string(params.size());
        }
        if (filter.DueAfter) {
            params.push_back(Param(*filter.DueAfter));
            with_due += kAndDueAfter;
            with_due += std::to_string(params.size());
        }
        where = with_due;
    }
    // The count and the page in one round trip; the count's failure still ends the listing first.
    const std::array<Statement, 2> statements{
        record::CountStatement(tables::Letters(), where, params),
        record::FindStatement(tables::Letters(), {.where = where,
                                                  .params = std::move(params),
                                                  .order_by = kListOrder,
                                                  .limit = filter.Limit,
                                                  .offset = filter.Offset}),
    };
    auto results = db.ExecAll(ctx, statements);
    LetterPage page;
    auto total = record::ReadCount(results[0]);
    if (!total) return Fail(total.error());
    page.Total = *total;
    if (!results[1]) return Fail(results[1].error());
    auto letters = record::ReadAll(tables::Letters(), *results[1]);
    if (!letters) return Fail(letters.error());
    page.Letters = std::move(*letters);
    return page;
}

}  // namespace kelvora
