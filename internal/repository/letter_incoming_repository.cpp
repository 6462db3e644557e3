#include "internal/repository/letter_incoming_repository.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/repository/bounded_count.hpp"
#include "internal/repository/list_keys.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/repository/text_search.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereId = "id = $1";
constexpr std::string_view kWhereLiveId = "id = $1 AND deleted_at IS NULL";
// Guards the update by id, so a removed letter is never changed.
constexpr std::string_view kLive = "deleted_at IS NULL";
constexpr std::string_view kSoftDelete =
    "UPDATE letters_incoming SET deleted_at = CURRENT_TIMESTAMP WHERE id = $1 AND deleted_at IS NULL";

// The list's conditions apply to letters_incoming_search: the live letters only, their text lower-cased
// when written (lower(x) LIKE lower(q) is exactly x ILIKE q), in narrow rows with indexes in list order
// and trigram indexes.
constexpr std::string_view kListLive = "true";
constexpr std::string_view kListLiveStatus = "status = $1";
constexpr std::string_view kListLiveQuery = "(subject LIKE lower($1) OR reference_number LIKE lower($1))";
constexpr std::string_view kListLiveStatusQuery =
    "status = $1 AND (subject LIKE lower($2) OR reference_number LIKE lower($2))";
// The same tests in a form no index matches, for terms the trigram indexes cannot look up.
constexpr std::string_view kListLiveQueryScan =
    "((subject || '') LIKE lower($1) OR (reference_number || '') LIKE lower($1))";
constexpr std::string_view kListLiveStatusQueryScan =
    "status = $1 AND ((subject || '') LIKE lower($2) OR (reference_number || '') LIKE lower($2))";
constexpr std::string_view kSearchWhere = "letters_incoming_search WHERE ";
// The page's ids come from an index walk in list order (id breaks ties, so pages never overlap); only
// the page's rows are then read from the table.
constexpr std::string_view kListPageHead = " FROM (SELECT id, created_at FROM letters_incoming_search WHERE ";
constexpr std::string_view kListPageOrder = " ORDER BY created_at DESC, id DESC LIMIT $";
constexpr std::string_view kListPageJoin =
    ") k JOIN letters_incoming l ON l.id = k.id ORDER BY k.created_at DESC, k.id DESC";
// Counts of live letters without a scan: the rows the triggers of letters_incoming keep.
constexpr std::string_view kCountLive =
    "SELECT COALESCE(sum(live), 0)::bigint FROM letters_incoming_counts WHERE NOT by_status";
constexpr std::string_view kCountLiveStatus =
    "SELECT COALESCE(sum(live), 0)::bigint FROM letters_incoming_counts WHERE by_status AND status = $1";

std::string ListPageSql(std::string_view where, std::size_t params) {
    std::string sql = "SELECT " + tables::Letters().SelectList("l");
    sql += kListPageHead;
    sql += where;
    sql += kListPageOrder;
    sql += std::to_string(params + 1) + " OFFSET $" + std::to_string(params + 2);
    sql += kListPageJoin;
    return sql;
}
// Appended to the list's condition; the value is the next parameter (letters_incoming_search has due_date).
constexpr std::string_view kAndDueBefore = " AND due_date < $";
constexpr std::string_view kAndDueAfter = " AND due_date > $";

// The count of a due-date filter alone ($1 due after or null, $2 due before or null): the kept counts of
// the due days wholly inside the range, plus the letters of the day of each end that fall inside it (one
// index range each; when both ends are in one day, only the first).
constexpr std::string_view kDueCount = R"(
SELECT COALESCE((SELECT sum(live) FROM letters_incoming_search_due_days
                 WHERE ($1::timestamptz IS NULL OR day > letters_incoming_search_day($1::timestamptz))
                   AND ($2::timestamptz IS NULL OR day < letters_incoming_search_day($2::timestamptz))), 0)::bigint
     + (SELECT count(*) FROM letters_incoming_search
        WHERE $1::timestamptz IS NOT NULL AND due_date > $1::timestamptz
          AND due_date < letters_incoming_search_day($1::timestamptz) + interval '24 hours'
          AND ($2::timestamptz IS NULL OR due_date < $2::timestamptz))
     + (SELECT count(*) FROM letters_incoming_search
        WHERE $2::timestamptz IS NOT NULL AND due_date >= letters_incoming_search_day($2::timestamptz)
          AND due_date < $2::timestamptz
          AND ($1::timestamptz IS NULL
               OR letters_incoming_search_day($2::timestamptz) > letters_incoming_search_day($1::timestamptz))))";

// A page of the whole list this far down or further is found through the kept day counts.
constexpr std::int64_t kDeepPageOffset = 1000;

// A deep page of the whole list ($1 limit, $2 offset): the day holding the page's first row is found by the
// kept counts of the days after it, and the walk starts at that day's end, skipping only that day's rows
// before the page. Letters without created_at are counted as the day at infinity, first in the list.
constexpr std::string_view kDeepPageTail = R"( FROM (
    WITH d AS (SELECT day, live, sum(live) OVER (ORDER BY day DESC) AS through FROM letters_incoming_search_days),
    p AS (SELECT day, through - live AS before FROM d WHERE through > $2::bigint ORDER BY day DESC LIMIT 1)
    SELECT x.id, x.created_at FROM p CROSS JOIN LATERAL (
        (SELECT id, created_at FROM letters_incoming_search WHERE p.day = 'infinity'
         ORDER BY created_at DESC, id DESC LIMIT $1::bigint OFFSET $2::bigint)
        UNION ALL
        (SELECT id, created_at FROM letters_incoming_search
         WHERE p.day <> 'infinity' AND created_at < p.day + interval '24 hours'
         ORDER BY created_at DESC, id DESC LIMIT $1::bigint OFFSET $2::bigint - p.before)) x)";

// The list's order as one value: created_at, a missing one as the latest time (DESC puts NULL first). A
// GiST index over (due_date, this key) finds the letters of a due-date range nearest to a time, newest
// first, without walking the letters of other due dates in between.
constexpr std::string_view kListKey = "COALESCE(created_at, '294276-12-31 23:59:59.999999+00'::timestamptz)";
constexpr std::string_view kListKeyTop = "294276-12-31T23:59:59.999999Z";

// The page of a due-date filter ({} the condition, {} the key, $1.. its parameters, then $A the key the
// walk starts from, $L limit, $O offset, $E offset + limit): the index walks the matches newest first
// (ordered by the key's distance from $A) to the key b of the page's last row, counts the matches that
// share b, and reads that many more than the page's end, so every row with a key of at least b is among
// them; those are put in list order (id breaks ties) and the page cut from them.
std::string DuePageSql(std::string_view where, std::size_t params) {
    // Appended rather than prefixed: GCC 12 warns (-Wrestrict) on "$" + std::string here.
    auto param = [params](std::size_t i) {
        std::string p = "$";
        p += std::to_string(params + i);
        return p;
    };
    const std::string a = param(1) + "::timestamptz";
    const std::string l = param(2);
    const std::string o = param(3);
    const std::string e = param(4);
    const std::string w = std::string(where) + " AND " + std::string(kListKey) + " <= " + a;
    const std::string nearest = " ORDER BY " + std::string(kListKey) + " <-> " + a;
    std::string sql = "WITH b AS (SELECT " + std::string(kListKey) + " AS k FROM letters_incoming_search WHERE " + w;
    sql += nearest + " OFFSET " + e + " - 1 LIMIT 1), ";
    sql += "t AS (SELECT count(*) AS n FROM letters_incoming_search, b WHERE " + w + " AND " + std::string(kListKey);
    sql += " = b.k) SELECT " + tables::Letters().SelectList("l");
    sql += " FROM (SELECT id, created_at FROM (SELECT id, created_at FROM letters_incoming_search WHERE " + w;
    sql += nearest + " LIMIT " + e + " + (SELECT n FROM t)) c ORDER BY created_at DESC, id DESC LIMIT " + l;
    sql += " OFFSET " + o;
    sql += kListPageJoin;
    return sql;
}

}  // namespace

Status LetterIncomingRepositoryImpl::Create(const Context& ctx, LetterIncoming& letter) const {
    return record::Insert(db_, ctx, tables::Letters(), letter);
}

void LetterIncomingRepositoryImpl::Create(LetterIncoming& letter, WriteBatch& batch) const {
    batch.Add(record::InsertStatement(tables::Letters(), letter),
              [&letter](Result<Rows>& rows) { return record::ReadInserted(tables::Letters(), rows, letter); });
}

Result<LetterIncoming> LetterIncomingRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::Letters(), kWhereId, {Param(id)});
}

Result<LetterIncoming> LetterIncomingRepositoryImpl::GetLive(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::Letters(), kWhereLiveId, {Param(id)});
}

Status LetterIncomingRepositoryImpl::Update(const Context& ctx, LetterIncoming& letter,
                                            const std::vector<std::string_view>& columns) const {
    return record::Update(db_, ctx, tables::Letters(), letter, columns, kLive);
}

Status LetterIncomingRepositoryImpl::SoftDelete(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Exec(ctx, kSoftDelete, {Param(id)});
    if (!rows) return Fail(rows.error());
    return {};
}

std::string LetterListCondition(const LetterListFilter& filter, Params& params) {
    std::string_view where = kListLive;
    if (filter.Status) params.push_back(Param(*filter.Status));
    if (filter.Query) params.push_back(Param("%" + *filter.Query + "%"));
    const bool indexed = filter.Query && TrigramSearchable(*filter.Query);
    if (filter.Status && filter.Query) {
        where = indexed ? kListLiveStatusQuery : kListLiveStatusQueryScan;
    } else if (filter.Status) {
        where = kListLiveStatus;
    } else if (filter.Query) {
        where = indexed ? kListLiveQuery : kListLiveQueryScan;
    }
    std::string out(where);
    if (filter.DueBefore) {
        params.push_back(Param(*filter.DueBefore));
        out += kAndDueBefore;
        out += std::to_string(params.size());
    }
    if (filter.DueAfter) {
        params.push_back(Param(*filter.DueAfter));
        out += kAndDueAfter;
        out += std::to_string(params.size());
    }
    return out;
}

Result<LetterPage> LetterIncomingRepositoryImpl::List(const Context& ctx, const LetterListFilter& filter) const {
    Params params;
    const std::string where = LetterListCondition(filter, params);
    // The count is of the whole list; the key only moves the page.
    std::string page_where(where);
    Params page_params = params;
    if (filter.ByKey && filter.After) page_where += AfterKeyCondition("created_at", "id", *filter.After, page_params);
    LetterPage page;
    // The count and the page in one round trip; the count's failure still ends the listing first. A text
    // search is counted over its trigram indexes, and a due-date filter with a status over the due-date
    // index, up to the exact count's limit; a due-date filter alone from the kept due days; the rest is
    // kept counted. The same limit applies to every counted filter's answer. The counted filters' statements are
    // planned for their values at every run, since how many rows a pattern or a date matches decides the plan.
    const bool counted = filter.Query || filter.DueBefore || filter.DueAfter;
    Statement count;
    if ((filter.DueBefore || filter.DueAfter) && !filter.Query && !filter.Status) {
        count = {std::string(kPlanEachRun) + std::string(kDueCount),
                 {filter.DueAfter ? Param(*filter.DueAfter) : NullParam(),
                  filter.DueBefore ? Param(*filter.DueBefore) : NullParam()}};
    } else if (counted) {
        count = {std::string(kPlanEachRun) + BoundedCountSql(std::string(kSearchWhere) + std::string(where)), params};
    } else if (filter.Status) {
        count = {std::string(kCountLiveStatus), {Param(*filter.Status)}};
    } else {
        count = {std::string(kCountLive), {}};
    }
    // By key, one letter more than the page tells whether another page follows.
    const std::int64_t limit = filter.ByKey ? filter.Limit + 1 : filter.Limit;
    const std::int64_t offset = filter.ByKey ? std::int64_t{0} : std::max<std::int64_t>(filter.Offset, 0);
    std::string sql;
    if ((filter.DueBefore || filter.DueAfter) && !filter.Query) {
        sql = std::string(kPlanEachRun) + DuePageSql(page_where, page_params.size());
        page_params.push_back(filter.ByKey && filter.After && filter.After->CreatedAt
                                  ? Param(*filter.After->CreatedAt)
                                  : Param(std::string(kListKeyTop)));
        std::int64_t end = 0;
        if (__builtin_add_overflow(offset, limit, &end)) end = std::numeric_limits<std::int64_t>::max() / 2;
        end = std::min(end, std::numeric_limits<std::int64_t>::max() / 2);
        page_params.push_back(Param(limit));
        page_params.push_back(Param(offset));
        page_params.push_back(Param(end));
    } else if (!counted && !filter.Status && !filter.ByKey && offset >= kDeepPageOffset) {
        sql = "SELECT " + tables::Letters().SelectList("l") + std::string(kDeepPageTail) + std::string(kListPageJoin);
        page_params.push_back(Param(limit));
        page_params.push_back(Param(offset));
    } else {
        sql = (counted ? std::string(kPlanEachRun) : std::string()) + ListPageSql(page_where, page_params.size());
        page_params.push_back(Param(limit));
        page_params.push_back(Param(offset));
    }
    const std::array<Statement, 2> statements{std::move(count), Statement{std::move(sql), std::move(page_params)}};
    auto results = db_.ExecAll(ctx, statements);
    auto total = record::ReadCount(results[0]);
    if (!total) return Fail(total.error());
    if (counted) {
        const BoundedCount bounded = Bounded(*total);
        page.Total = bounded.Total;
        page.TotalIsLowerBound = bounded.LowerBound;
    } else {
        page.Total = *total;
    }
    if (!results[1]) return Fail(results[1].error());
    auto letters = record::ReadAll(tables::Letters(), *results[1]);
    if (!letters) return Fail(letters.error());
    page.Letters = std::move(*letters);
    if (filter.ByKey && static_cast<std::int64_t>(page.Letters.size()) > filter.Limit) {
        page.Letters.resize(static_cast<std::size_t>(filter.Limit));
        const LetterIncoming& last = page.Letters.back();
        page.Next = KeyOf(last.CreatedAt, last.ID);
    }
    return page;
}

}  // namespace kelvora
