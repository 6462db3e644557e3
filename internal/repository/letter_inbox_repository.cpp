#include "internal/repository/letter_inbox_repository.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "internal/repository/list_keys.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

// The caller's receipts of live letters come from letter_inbox_receipts (one row per user and letter, kept
// by triggers from the recipients and the letters, db/migrations/0019), in the inbox's order per user; only
// the page's letters are read whole.

// The caller's receipts that the list's state, overdue and text conditions keep ($1 user, $2 state, $3 now,
// $4 overdue only, $5 pattern or null); the count and the page read it alike. The text is matched against
// the narrow rows of letters_incoming_search (text lower-cased, so that x LIKE lower(q) is x ILIKE q).
constexpr std::string_view kInboxMatches = R"(
SELECT {}
FROM letter_inbox_receipts r
WHERE r.user_id = $1
  AND CASE $2::text WHEN 'unread' THEN r.read_at IS NULL
                    WHEN 'open' THEN r.completed_at IS NULL
                    WHEN 'completed' THEN r.completed_at IS NOT NULL
                    ELSE true END
  AND (NOT $4::boolean OR (r.due_date < $3::timestamptz AND r.completed_at IS NULL))
  AND ($5::text IS NULL OR EXISTS (SELECT 1 FROM letters_incoming_search s
                                   WHERE s.id = r.letter_id
                                     AND (s.subject LIKE lower($5) OR s.reference_number LIKE lower($5)))))";

// The count of a list without text or overdue condition: the caller's kept counts ($1 user, $2 state).
constexpr std::string_view kInboxKeptTotal = R"(
SELECT COALESCE((SELECT CASE $2::text WHEN 'unread' THEN c.unread
                                      WHEN 'open' THEN c.open
                                      WHEN 'completed' THEN c.receipts - c.open
                                      ELSE c.receipts END
                 FROM letter_inbox_receipt_counts c WHERE c.user_id = $1), 0))";

constexpr std::string_view kInboxPageHead = R"(
SELECT l.id, l.letter_number, l.reference_number, l.subject, l.description, l.priority_id,
       l.sender_institution_id, l.received_date, l.due_date, l.status, l.created_by, l.created_at, l.updated_at,
       p.receipt_status, p.receipt_read_at, p.receipt_completed_at, p.overdue
FROM ()";
constexpr std::string_view kInboxPageColumns = R"(r.letter_id AS id, r.created_at,
       r.status AS receipt_status, r.read_at AS receipt_read_at, r.completed_at AS receipt_completed_at,
       (r.due_date < $3::timestamptz AND r.completed_at IS NULL) AS overdue)";
constexpr std::string_view kInboxPageTail = R"(
ORDER BY r.created_at DESC, r.letter_id DESC
LIMIT $6 OFFSET $7) p
JOIN letters_incoming l ON l.id = p.id
ORDER BY p.created_at DESC, p.id DESC)";

// The departments of which the user ($1) is a current member.
constexpr std::string_view kCallerDepartments =
    "SELECT DISTINCT department_id FROM user_department WHERE user_id = $1 AND removed_at IS NULL";

// The count of the caller's dispositions of live letters, all or the unread ({} the kept column "live" or
// "unread", {} the matching condition): for a member of one department its kept count, for a member of
// several the distinct dispositions over their departments (one disposition may reach two of them).
constexpr std::string_view kDispositionTotal = R"(
WITH deps AS ({})
SELECT CASE WHEN (SELECT count(*) FROM deps) = 1
            THEN COALESCE((SELECT c.{} FROM letter_disposition_inbox_counts c JOIN deps USING (department_id)), 0)
            ELSE (SELECT count(DISTINCT i.disposition_id)
                  FROM letter_disposition_inbox i JOIN deps USING (department_id) WHERE {})
       END)";

// A page of the caller's dispositions: per department of the caller an index walk in the inbox's order
// of at most $4 rows (the page's end), merged, then the page ($2 limit, $3 offset) read with its letters.
// {} is the departments, {} the row condition (the unread ones, the rows after a key).
constexpr std::string_view kDispositionPage = R"(
WITH deps AS ({}),
keys AS (
    SELECT DISTINCT k.disposition_id, k.created_at
    FROM deps CROSS JOIN LATERAL (
        SELECT i.disposition_id, i.created_at
        FROM letter_disposition_inbox i
        WHERE i.department_id = deps.department_id{}
        ORDER BY i.created_at DESC, i.disposition_id DESC
        LIMIT $4) k
    ORDER BY k.created_at DESC, k.disposition_id DESC
    LIMIT $2 OFFSET $3)
SELECT d.id, d.letter_id, d.department_id, d.notes, d.read_at, d.created_at, d.created_by, d.updated_at,
       l.letter_number AS letter_number, l.subject AS letter_subject, l.due_date AS letter_due_date,
       l.status AS letter_status
FROM keys k
JOIN letter_incoming_dispositions d ON d.id = k.disposition_id
JOIN letters_incoming l ON l.id = d.letter_id
ORDER BY k.created_at DESC, k.disposition_id DESC)";

// The badge counts of the caller's receipts ($1 user, $2 now) and unread dispositions: unread and open
// kept, overdue counted from the inbox's index alone.
constexpr std::string_view kInboxCounts = R"(
SELECT COALESCE(c.unread, 0) AS unread, COALESCE(c.open, 0) AS open,
       (SELECT count(*) FROM letter_inbox_receipts r
        WHERE r.user_id = $1 AND r.completed_at IS NULL AND r.due_date < $2::timestamptz) AS overdue,
       ({}) AS dispositions_unread
FROM (SELECT $1::uuid AS user_id) me
LEFT JOIN letter_inbox_receipt_counts c ON c.user_id = me.user_id)";

// The shape with each "{}" replaced by the next part.
std::string Fill(std::string_view shape, std::initializer_list<std::string_view> parts) {
    std::string out;
    auto part = parts.begin();
    for (std::size_t at = 0;;) {
        const std::size_t hole = shape.find("{}", at);
        if (hole == std::string_view::npos) {
            out += shape.substr(at);
            return out;
        }
        out += shape.substr(at, hole - at);
        out += *part++;
        at = hole + 2;
    }
}

// The fixed statements built from the shapes above, once.
struct InboxStatements {
    std::string count_inbox, page_inbox, dispositions_total, unread_dispositions_total, counts;
};

const InboxStatements& Statements() {
    static const InboxStatements built = [] {
        InboxStatements s;
        s.count_inbox = Fill(kInboxMatches, {"count(*)"});
        s.page_inbox = std::string(kInboxPageHead) + Fill(kInboxMatches, {kInboxPageColumns});
        s.dispositions_total = Fill(kDispositionTotal, {kCallerDepartments, "live", "true"});
        s.unread_dispositions_total = Fill(kDispositionTotal, {kCallerDepartments, "unread", "i.unread"});
        s.counts = Fill(kInboxCounts, {s.unread_dispositions_total});
        return s;
    }();
    return built;
}

// An unknown letter gives no row, while a deleted one gives a row with live false. EXISTS answers
// once however many recipient rows the user has, so the result stays at one row.
constexpr std::string_view kReceiptTarget = R"(
SELECT l.deleted_at IS NULL AS live,
       EXISTS (SELECT 1 FROM letter_incoming_recipients r
               WHERE r.letter_id = l.id AND r.recipient_user_id = $2) AS recipient
FROM letters_incoming l
WHERE l.id = $1)";

// Uses the same aggregates as the inbox page, so a receipt read alone shows the same status and
// times as in the list. Both min and max skip nulls: one row read at 09:00 and one unread would
// give 09:00.
constexpr std::string_view kReceipt = R"(
SELECT min(status) AS status, min(read_at) AS read_at, max(completed_at) AS completed_at
FROM letter_incoming_recipients
WHERE letter_id = $1 AND recipient_user_id = $2)";

// Each receipt statement locks the rows it will change in id order (so overlapping receipts queue
// instead of deadlocking) and repeats its condition in the UPDATE, so a row another transaction has
// just moved to the wanted state is left alone and reported as no change.
constexpr std::string_view kMarkRead = R"(
WITH before AS (
    SELECT id, status FROM letter_incoming_recipients
    WHERE letter_id = $1 AND recipient_user_id = $2 AND read_at IS NULL
    ORDER BY id FOR UPDATE)
UPDATE letter_incoming_recipients r
SET read_at = $3::timestamptz, status = CASE WHEN r.status = 'new' THEN 'read' ELSE r.status END
FROM before b
WHERE r.id = b.id AND r.read_at IS NULL
RETURNING r.id, b.status AS from_status, r.status AS to_status)";

// Completing also counts as reading. A receipt read at 09:00 and completed at 11:00 keeps 09:00,
// while one never read gets 11:00 in both columns, so a completed receipt does not linger in the
// unread count.
constexpr std::string_view kMarkCompleted = R"(
WITH before AS (
    SELECT id, status FROM letter_incoming_recipients
    WHERE letter_id = $1 AND recipient_user_id = $2 AND completed_at IS NULL
    ORDER BY id FOR UPDATE)
UPDATE letter_incoming_recipients r
SET completed_at = $3::timestamptz, read_at = COALESCE(r.read_at, $3::timestamptz), status = 'completed'
FROM before b
WHERE r.id = b.id AND r.completed_at IS NULL
RETURNING r.id, b.status AS from_status, r.status AS to_status)";

// read_at is left alone, which fits the status 'read': the reopened receipt counts as open again
// but not as unread. There is no time parameter, as nothing is stamped.
constexpr std::string_view kReopen = R"(
WITH before AS (
    SELECT id, status FROM letter_incoming_recipients
    WHERE letter_id = $1 AND recipient_user_id = $2 AND completed_at IS NOT NULL
    ORDER BY id FOR UPDATE)
UPDATE letter_incoming_recipients r
SET completed_at = NULL, status = 'read'
FROM before b
WHERE r.id = b.id AND r.completed_at IS NOT NULL
RETURNING r.id, b.status AS from_status, r.status AS to_status)";

// Locks the disposition, so that of two readers at once the second sees the time the first wrote.
constexpr std::string_view kDispositionTarget = R"(
SELECT d.id, d.letter_id, d.department_id, d.notes, d.read_at, d.created_at, d.created_by, d.updated_at,
       EXISTS (SELECT 1
               FROM letter_incoming_dispositions_department t
               JOIN user_department ud ON ud.department_id = t.department_id
               WHERE t.letter_incoming_disposition_id = d.id AND ud.user_id = $2 AND ud.removed_at IS NULL)
           AS is_member
FROM letter_incoming_dispositions d
WHERE d.id = $1
FOR UPDATE OF d)";

// The null test keeps the first reader's time: a second call matches no row and changes nothing.
// RETURNING gives the time as the database stored it.
constexpr std::string_view kMarkDispositionRead = R"(
UPDATE letter_incoming_dispositions SET read_at = $2::timestamptz
WHERE id = $1 AND read_at IS NULL
RETURNING read_at)";

// Reads the named columns of row r into their outputs, in order; the first column that cannot be read
// fails the whole.
template <typename T, typename... Rest>
Status ReadColumns(const Rows& rows, int r, std::string_view column, T& out, Rest&&... rest) {
    auto value = rows.Get<T>(r, column);
    if (!value) return Fail(value.error());
    out = std::move(*value);
    if constexpr (sizeof...(rest) > 0) {
        return ReadColumns(rows, r, std::forward<Rest>(rest)...);
    } else {
        return {};
    }
}

// The rows a page reads: by key one more than the page, to tell whether another follows.
std::int64_t PageRows(const ListPaging& paging) { return paging.ByKey ? paging.Limit + 1 : paging.Limit; }

// By key, when more rows were read than the page holds: the page's size (the rest is dropped and the
// page's last record gives the next key).
std::optional<std::size_t> MoreAfter(const ListPaging& paging, std::size_t read) {
    if (!paging.ByKey || static_cast<std::int64_t>(read) <= paging.Limit) return std::nullopt;
    return static_cast<std::size_t>(paging.Limit);
}

Result<std::vector<ReceiptChange>> Changes(const DbExecutor& db, const Context& ctx, std::string_view sql,
                                           const Params& params) {
    auto rows = db.Exec(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    std::vector<ReceiptChange> out(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto& c = out[static_cast<std::size_t>(r)];
        if (auto s = ReadColumns(*rows, r, "id", c.RecipientID, "from_status", c.FromStatus, "to_status", c.ToStatus);
            !s) {
            return Fail(s.error());
        }
    }
    // RETURNING has no order: the smallest id first, as the rows were locked.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.RecipientID < b.RecipientID; });
    return out;
}

}  // namespace

Result<InboxPage> LetterInboxRepositoryImpl::ListInbox(const Context& ctx, const InboxFilter& filter) const {
    const ListPaging& paging = filter.Paging;
    Params params{Param(filter.UserID),
                  Param(filter.State),
                  Param(filter.Now),
                  Param(filter.OverdueOnly),
                  filter.Query ? Param("%" + *filter.Query + "%") : NullParam(),
                  Param(PageRows(paging)),
                  Param(paging.ByKey ? std::int64_t{0} : paging.Offset)};
    const InboxStatements& sql = Statements();
    std::string page_sql = sql.page_inbox;
    if (paging.ByKey && paging.After)
        page_sql += AfterKeyCondition("r.created_at", "r.letter_id", *paging.After, params);
    page_sql += kInboxPageTail;
    // Without a text or overdue condition the total is the caller's kept count.
    const bool kept_total = !filter.Query && !filter.OverdueOnly;
    const std::array<Statement, 2> statements{
        kept_total ? Statement{std::string(kInboxKeptTotal), {params[0], params[1]}}
                   : Statement{sql.count_inbox, Params(params.begin(), params.begin() + 5)},
        Statement{std::move(page_sql), std::move(params)}};
    auto results = db_.ExecAll(ctx, statements);
    auto total = record::ReadCount(results[0]);
    if (!total) return Fail(total.error());
    Result<Rows>& found = results[1];
    if (!found) return Fail(found.error());
    const Rows* rows = &*found;
    auto letters = record::ReadAllByName(tables::Letters(), *rows);
    if (!letters) return Fail(letters.error());

    InboxPage page;
    page.Total = *total;
    if (auto more = MoreAfter(paging, letters->size())) {
        letters->resize(*more);
        const LetterIncoming& last = letters->back();
        page.Next = KeyOf(last.CreatedAt, last.ID);
    }
    page.Letters.resize(letters->size());
    for (int r = 0; r < static_cast<int>(page.Letters.size()); ++r) {
        InboxLetter& item = page.Letters[static_cast<std::size_t>(r)];
        item.Letter = std::move((*letters)[static_cast<std::size_t>(r)]);
        if (auto s =
                ReadColumns(*rows, r, "receipt_status", item.Receipt.Status, "receipt_read_at", item.Receipt.ReadAt,
                            "receipt_completed_at", item.Receipt.CompletedAt, "overdue", item.Overdue);
            !s) {
            return Fail(s.error());
        }
    }
    return page;
}

Result<InboxCounts> LetterInboxRepositoryImpl::Counts(const Context& ctx, const Uuid& user_id, const Time& now) const {
    auto rows = db_.Exec(ctx, Statements().counts, {Param(user_id), Param(now)});
    if (!rows) return Fail(rows.error());
    InboxCounts out;
    if (rows->empty()) return out;
    if (auto s = ReadColumns(*rows, 0, "unread", out.Unread, "open", out.Open, "overdue", out.Overdue,
                             "dispositions_unread", out.DispositionsUnread);
        !s) {
        return Fail(s.error());
    }
    return out;
}

Result<ReceiptTarget> LetterInboxRepositoryImpl::FindReceiptTarget(const Context& ctx, const Uuid& letter_id,
                                                                   const Uuid& user_id) const {
    auto rows = db_.Exec(ctx, kReceiptTarget, {Param(letter_id), Param(user_id)});
    if (!rows) return Fail(rows.error());
    ReceiptTarget out;
    if (rows->empty()) return out;
    if (auto s = ReadColumns(*rows, 0, "live", out.LetterFound, "recipient", out.Recipient); !s) return Fail(s.error());
    return out;
}

Result<LetterReceipt> LetterInboxRepositoryImpl::GetReceipt(const Context& ctx, const Uuid& letter_id,
                                                            const Uuid& user_id) const {
    auto rows = db_.Exec(ctx, kReceipt, {Param(letter_id), Param(user_id)});
    if (!rows) return Fail(rows.error());
    LetterReceipt out;
    if (rows->empty()) return out;
    if (auto s = ReadColumns(*rows, 0, "status", out.Status, "read_at", out.ReadAt, "completed_at", out.CompletedAt);
        !s) {
        return Fail(s.error());
    }
    return out;
}

// Only a status of 'new' turns into 'read'; a row with another status keeps it and just gains
// read_at, so from and to can be equal in a returned change. Repeating the call returns an empty
// list and keeps the first time.
Result<std::vector<ReceiptChange>> LetterInboxRepositoryImpl::MarkRead(const Context& ctx, const Uuid& letter_id,
                                                                       const Uuid& user_id, const Time& now) const {
    return Changes(db_, ctx, kMarkRead, {Param(letter_id), Param(user_id), Param(now)});
}

// Works straight from an unread receipt, with no MarkRead before it. The change then reports the
// step from 'new' to 'completed' in one entry.
Result<std::vector<ReceiptChange>> LetterInboxRepositoryImpl::MarkCompleted(const Context& ctx, const Uuid& letter_id,
                                                                            const Uuid& user_id,
                                                                            const Time& now) const {
    return Changes(db_, ctx, kMarkCompleted, {Param(letter_id), Param(user_id), Param(now)});
}

// Touches only completed rows, so on a receipt that is still open it returns an empty list. The
// earlier completion time is not kept in the row.
Result<std::vector<ReceiptChange>> LetterInboxRepositoryImpl::Reopen(const Context& ctx, const Uuid& letter_id,
                                                                     const Uuid& user_id) const {
    return Changes(db_, ctx, kReopen, {Param(letter_id), Param(user_id)});
}

Result<DispositionInboxPage> LetterInboxRepositoryImpl::ListDispositions(const Context& ctx, const Uuid& user_id,
                                                                         bool unread_only,
                                                                         const ListPaging& paging) const {
    const std::int64_t rows_wanted = PageRows(paging);
    const std::int64_t offset = paging.ByKey ? 0 : paging.Offset;
    std::int64_t per_department = 0;
    if (__builtin_add_overflow(rows_wanted, offset, &per_department)) {
        per_department = std::numeric_limits<std::int64_t>::max();
    }
    Params params{Param(user_id), Param(rows_wanted), Param(offset), Param(per_department)};
    std::string condition = unread_only ? " AND i.unread" : "";
    if (paging.ByKey && paging.After) {
        condition += AfterKeyCondition("i.created_at", "i.disposition_id", *paging.After, params);
    }
    const InboxStatements& sql = Statements();
    const std::array<Statement, 2> statements{
        Statement{unread_only ? sql.unread_dispositions_total : sql.dispositions_total, {Param(user_id)}},
        Statement{Fill(kDispositionPage, {kCallerDepartments, condition}), std::move(params)}};
    auto results = db_.ExecAll(ctx, statements);
    auto total = record::ReadCount(results[0]);
    if (!total) return Fail(total.error());
    if (!results[1]) return Fail(results[1].error());
    const Rows* rows = &*results[1];
    auto dispositions = record::ReadAllByName(tables::Dispositions(), *rows);
    if (!dispositions) return Fail(dispositions.error());

    DispositionInboxPage page;
    page.Total = *total;
    if (auto more = MoreAfter(paging, dispositions->size())) {
        dispositions->resize(*more);
        const LetterIncomingDisposition& last = dispositions->back();
        page.Next = KeyOf(last.CreatedAt, last.ID);
    }
    page.Items.resize(dispositions->size());
    for (int r = 0; r < static_cast<int>(page.Items.size()); ++r) {
        DispositionInboxItem& item = page.Items[static_cast<std::size_t>(r)];
        item.Disposition = std::move((*dispositions)[static_cast<std::size_t>(r)]);
        item.Letter.ID = item.Disposition.LetterID;
        if (auto s =
                ReadColumns(*rows, r, "letter_number", item.Letter.LetterNumber, "letter_subject", item.Letter.Subject,
                            "letter_due_date", item.Letter.DueDate, "letter_status", item.Letter.Status);
            !s) {
            return Fail(s.error());
        }
    }
    return page;
}

// Meant to run before MarkDispositionRead in the same transaction: the lock taken here holds back
// other writers of the row, so the read_at returned stays current until the mark is made. Outside
// a transaction the lock ends with the statement.
Result<std::optional<DispositionTarget>> LetterInboxRepositoryImpl::FindDispositionTarget(const Context& ctx,
                                                                                          const Uuid& disposition_id,
                                                                                          const Uuid& user_id) const {
    auto rows = db_.Exec(ctx, kDispositionTarget, {Param(disposition_id), Param(user_id)});
    if (!rows) return Fail(rows.error());
    // An empty optional stands for an unknown id. A user who is not a member still gets the
    // disposition, with the flag false, so the caller must check the flag before showing or
    // marking it.
    if (rows->empty()) return std::optional<DispositionTarget>{};
    auto dispositions = record::ReadAllByName(tables::Dispositions(), *rows);
    if (!dispositions) return Fail(dispositions.error());
    auto member = rows->Get<bool>(0, "is_member");
    if (!member) return Fail(member.error());
    return std::optional<DispositionTarget>(DispositionTarget{std::move(dispositions->front()), *member});
}

// Has three outcomes: an error, the stored time when this call made the mark, or an empty optional
// when no row matched. The mark is for everyone the disposition reaches, so it also lowers the
// unread count of the other members.
Result<std::optional<Time>> LetterInboxRepositoryImpl::MarkDispositionRead(const Context& ctx,
                                                                           const Uuid& disposition_id,
                                                                           const Time& now) const {
    auto rows = db_.Exec(ctx, kMarkDispositionRead, {Param(disposition_id), Param(now)});
    if (!rows) return Fail(rows.error());
    // An unknown id ends here just like a disposition already read; FindDispositionTarget tells
    // the two apart.
    if (rows->empty()) return std::optional<Time>{};
    auto read_at = rows->Get<Time>(0, "read_at");
    if (!read_at) return Fail(read_at.error());
    return std::optional<Time>(*read_at);
}

}  // namespace kelvora
