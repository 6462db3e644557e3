/*
 * Serves a user's inbox of letters and of dispositions: pages, badge counts, and the marks for
 * read, completed and reopened. Each method binds its values by position to one of the SQL
 * constants and turns the rows into entities, returning the first error it meets. Letter receipts
 * belong to a user, and several rows of one letter are folded into one receipt; a disposition has
 * a single read_at shared by everyone it reaches. The statements that change rows do not check the
 * letter or the membership, which is what FindReceiptTarget and FindDispositionTarget report. The
 * two page methods share PageTotal, and the three receipt changes share Changes.
 */
#include "internal/repository/letter_inbox_repository.hpp"

#include <algorithm>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

namespace kelvora {

namespace {

// A caller may hold several rows of one letter (a member of two receiving departments); the receipt is
// those rows taken together. The receipt statements change them together, so they agree and a plain
// min() of the status picks the common value without sorting each group.

constexpr std::string_view kCountInbox = R"(
WITH receipts AS (
    SELECT letter_id, min(read_at) AS read_at, max(completed_at) AS completed_at
    FROM letter_incoming_recipients
    WHERE recipient_user_id = $1
    GROUP BY letter_id)
SELECT count(*)
FROM receipts r JOIN letters_incoming l ON l.id = r.letter_id
WHERE l.deleted_at IS NULL
  AND CASE $2::text WHEN 'unread' THEN r.read_at IS NULL
                    WHEN 'open' THEN r.completed_at IS NULL
                    WHEN 'completed' THEN r.completed_at IS NOT NULL
                    ELSE true END
  AND (NOT $4::boolean OR (l.due_date < $3::timestamptz AND r.completed_at IS NULL))
  AND ($5::text IS NULL OR l.subject ILIKE $5 OR l.reference_number ILIKE $5))";

// The page carries the count of all matching letters, which the ordering computes anyway; only a page
// past the end needs the count statement.
constexpr std::string_view kPageInbox = R"(
WITH receipts AS (
    SELECT letter_id, min(read_at) AS read_at, max(completed_at) AS completed_at,
           min(status) AS status
    FROM letter_incoming_recipients
    WHERE recipient_user_id = $1
    GROUP BY letter_id)
SELECT l.id, l.letter_number, l.reference_number, l.subject, l.description, l.priority_id,
       l.sender_institution_id, l.received_date, l.due_date, l.status, l.created_by, l.created_at, l.updated_at,
       r.status AS receipt_status, r.read_at AS receipt_read_at, r.completed_at AS receipt_completed_at,
       (l.due_date < $3::timestamptz AND r.completed_at IS NULL) AS overdue,
       count(*) OVER () AS total_count
FROM receipts r JOIN letters_incoming l ON l.id = r.letter_id
WHERE l.deleted_at IS NULL
  AND CASE $2::text WHEN 'unread' THEN r.read_at IS NULL
                    WHEN 'open' THEN r.completed_at IS NULL
                    WHEN 'completed' THEN r.completed_at IS NOT NULL
                    ELSE true END
  AND (NOT $4::boolean OR (l.due_date < $3::timestamptz AND r.completed_at IS NULL))
  AND ($5::text IS NULL OR l.subject ILIKE $5 OR l.reference_number ILIKE $5)
ORDER BY l.created_at DESC, l.id DESC
LIMIT $6 OFFSET $7)";

// The counts overlap. With letter A unread and without a due date, B read but past due, and C
// completed, unread is 1, open is 2 and overdue is 1. A null due_date makes the comparison null,
// so the filter leaves that letter out of overdue. All rows of a group join the same letter, so
// min(l.due_date) merely carries its date through the grouping. The IN test counts a disposition
// once even when it reaches the user through two departments.
constexpr std::string_view kInboxCounts = R"(
WITH receipts AS (
    SELECT r.letter_id, min(r.read_at) AS read_at, max(r.completed_at) AS completed_at, min(l.due_date) AS due_date
    FROM letter_incoming_recipients r JOIN letters_incoming l ON l.id = r.letter_id AND l.deleted_at IS NULL
    WHERE r.recipient_user_id = $1
    GROUP BY r.letter_id)
SELECT count(*) FILTER (WHERE read_at IS NULL) AS unread,
       count(*) FILTER (WHERE completed_at IS NULL) AS open,
       count(*) FILTER (WHERE completed_at IS NULL AND due_date < $2::timestamptz) AS overdue,
       (SELECT count(*)
        FROM letter_incoming_dispositions d JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
        WHERE d.read_at IS NULL
          AND d.id IN (SELECT t.letter_incoming_disposition_id
                       FROM user_department ud
                       JOIN letter_incoming_dispositions_department t ON t.department_id = ud.department_id
                       WHERE ud.user_id = $1 AND ud.removed_at IS NULL)) AS dispositions_unread
FROM receipts)";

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

// The conditions must stay equal to those of the page statement below, and $1 and $2 must mean the
// same in both, because the count is run with the page's leading parameters. Only memberships with
// a null removed_at count, so leaving a department takes its dispositions out of the user's inbox.
constexpr std::string_view kCountDispositionInbox = R"(
SELECT count(*)
FROM letter_incoming_dispositions d JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
WHERE d.id IN (SELECT t.letter_incoming_disposition_id
               FROM user_department ud
               JOIN letter_incoming_dispositions_department t ON t.department_id = ud.department_id
               WHERE ud.user_id = $1 AND ud.removed_at IS NULL)
  AND (NOT $2::boolean OR d.read_at IS NULL))";

// Like the inbox's page, it carries the count of all matching dispositions.
constexpr std::string_view kPageDispositionInbox = R"(
SELECT d.id, d.letter_id, d.department_id, d.notes, d.read_at, d.created_at, d.created_by, d.updated_at,
       l.letter_number AS letter_number, l.subject AS letter_subject, l.due_date AS letter_due_date,
       l.status AS letter_status, count(*) OVER () AS total_count
FROM letter_incoming_dispositions d JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL
WHERE d.id IN (SELECT t.letter_incoming_disposition_id
               FROM user_department ud
               JOIN letter_incoming_dispositions_department t ON t.department_id = ud.department_id
               WHERE ud.user_id = $1 AND ud.removed_at IS NULL)
  AND (NOT $2::boolean OR d.read_at IS NULL)
ORDER BY d.created_at DESC, d.id DESC
LIMIT $3 OFFSET $4)";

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

// Expects the count in the first column of the first row; a result without rows counts as 0.
Result<std::int64_t> CountOf(const Rows& rows) {
    if (rows.empty()) return std::int64_t{0};
    return rows.Get<std::int64_t>(0, 0);
}

// The total of a page read with "count(*) OVER () AS total_count": from its first row, or, for a page past
// the end, from the count statement run with the first `count_params` of the page's parameters.
Result<std::int64_t> PageTotal(const DbExecutor& db, const Context& ctx, const Rows& page, bool past_first_row,
                               std::string_view count_sql, Params params, std::size_t count_params) {
    // The window count is computed before LIMIT and OFFSET apply, so each row of the page carries
    // the full total and the first one is enough.
    if (!page.empty()) return page.Get<std::int64_t>(0, "total_count");
    // An empty page at offset 0 is taken as no matches, which saves the second statement.
    if (!past_first_row) return std::int64_t{0};
    // The count statement has no placeholders for limit and offset, so these are cut from the end
    // of this function's own copy. With 12 matches and offset 20 the page is empty, and the count
    // statement supplies 12.
    params.resize(count_params);
    auto counted = db.Exec(ctx, count_sql, params);
    if (!counted) return Fail(counted.error());
    return CountOf(*counted);
}

// Runs one of the receipt updates and returns one entry for each row changed, with its status
// before and after. A user with two rows of a letter gets two entries; when nothing needed
// changing the result is an empty vector, not an error.
Result<std::vector<ReceiptChange>> Changes(const DbExecutor& db, const Context& ctx, std::string_view sql,
                                           const Params& params) {
    auto rows = db.Exec(ctx, sql, params);
    if (!rows) return Fail(rows.error());
    std::vector<ReceiptChange> out(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto& c = out[static_cast<std::size_t>(r)];
        auto id = rows->Get<Uuid>(r, "id");
        auto from = rows->Get<std::string>(r, "from_status");
        auto to = rows->Get<std::string>(r, "to_status");
        // The update has already run when a column fails to convert, so the error alone does not
        // undo it; that takes a rollback of the surrounding transaction.
        if (!id) return Fail(id.error());
        if (!from) return Fail(from.error());
        if (!to) return Fail(to.error());
        c = {*id, std::move(*from), std::move(*to)};
    }
    // RETURNING has no order: the smallest id first, as the rows were locked.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.RecipientID < b.RecipientID; });
    return out;
}

}  // namespace

// Fetches the page and its total, then pairs each letter with the receipt columns of the same row.
// A letter shows up once even if the user holds several recipient rows, since the statement groups
// them first.
Result<InboxPage> LetterInboxRepositoryImpl::ListInbox(const Context& ctx, const InboxFilter& filter) const {
    // The order is the contract with the SQL: these are $1 to $7, and the first five are the
    // filter that kCountInbox shares. Limit and offset must stay last, or the shortened list would
    // bind wrong values. A missing query is sent as null, which turns the text search off; "tax"
    // becomes "%tax%" and matches anywhere in the subject or reference number.
    Params params{Param(filter.UserID),
                  Param(filter.State),
                  Param(filter.Now),
                  Param(filter.OverdueOnly),
                  filter.Query ? Param("%" + *filter.Query + "%") : NullParam(),
                  Param(filter.Limit),
                  Param(filter.Offset)};
    auto rows = db_.Exec(ctx, kPageInbox, params);
    if (!rows) return Fail(rows.error());
    // The 5 keeps the filter parameters and drops limit and offset. It has to change along with
    // the SQL if a filter is added. params can be given away here because the page statement has
    // already run.
    auto total = PageTotal(db_, ctx, *rows, filter.Offset > 0, kCountInbox, std::move(params), 5);
    if (!total) return Fail(total.error());
    // Takes the letter's own columns from rows that also carry receipt columns. The loop below
    // relies on getting one letter per row, in row order.
    auto letters = record::ReadAllByName(tables::Letters(), *rows);
    if (!letters) return Fail(letters.error());

    InboxPage page;
    page.Total = *total;
    page.Letters.resize(letters->size());
    for (int r = 0; r < rows->size(); ++r) {
        InboxLetter& item = page.Letters[static_cast<std::size_t>(r)];
        item.Letter = std::move((*letters)[static_cast<std::size_t>(r)]);
        auto status = rows->Get<std::string>(r, "receipt_status");
        // The two layers differ: the Result tells whether the column could be read, and the
        // optional inside it is empty for a null, meaning not yet read. The same holds for
        // completed_at.
        auto read_at = rows->Get<std::optional<Time>>(r, "receipt_read_at");
        auto completed_at = rows->Get<std::optional<Time>>(r, "receipt_completed_at");
        auto overdue = rows->Get<bool>(r, "overdue");
        if (!status) return Fail(status.error());
        if (!read_at) return Fail(read_at.error());
        if (!completed_at) return Fail(completed_at.error());
        if (!overdue) return Fail(overdue.error());
        item.Receipt = {std::move(*status), *read_at, *completed_at};
        item.Overdue = *overdue;
    }
    return page;
}

// Takes the time as an argument, so a caller can pass the same value here and in the inbox filter
// and have both agree on what is overdue.
Result<InboxCounts> LetterInboxRepositoryImpl::Counts(const Context& ctx, const Uuid& user_id, const Time& now) const {
    auto rows = db_.Exec(ctx, kInboxCounts, {Param(user_id), Param(now)});
    if (!rows) return Fail(rows.error());
    InboxCounts out;
    if (rows->empty()) return out;
    // Pairs each column alias of kInboxCounts with the member it fills. The list needs pairs of
    // one type, so a further count must be a member of the same integer type and have its alias in
    // the SQL. An unreadable column fails the whole call.
    for (auto [column, field] : {std::pair{"unread", &InboxCounts::Unread}, std::pair{"open", &InboxCounts::Open},
                                 std::pair{"overdue", &InboxCounts::Overdue},
                                 std::pair{"dispositions_unread", &InboxCounts::DispositionsUnread}}) {
        auto n = rows->Get<std::int64_t>(0, column);
        if (!n) return Fail(n.error());
        out.*field = *n;
    }
    return out;
}

// Reports the two facts separately, so a caller can tell a letter that is gone from one addressed
// to somebody else. Recipient is filled in for a deleted letter too.
Result<ReceiptTarget> LetterInboxRepositoryImpl::FindReceiptTarget(const Context& ctx, const Uuid& letter_id,
                                                                   const Uuid& user_id) const {
    auto rows = db_.Exec(ctx, kReceiptTarget, {Param(letter_id), Param(user_id)});
    if (!rows) return Fail(rows.error());
    ReceiptTarget out;
    // No letter has this id; the target is returned as constructed.
    if (rows->empty()) return out;
    auto live = rows->Get<bool>(0, "live");
    auto recipient = rows->Get<bool>(0, "recipient");
    if (!live) return Fail(live.error());
    if (!recipient) return Fail(recipient.error());
    out.LetterFound = *live;
    out.Recipient = *recipient;
    return out;
}

// Reads without locking, so to show the outcome of a change it has to be called after MarkRead,
// MarkCompleted or Reopen.
Result<LetterReceipt> LetterInboxRepositoryImpl::GetReceipt(const Context& ctx, const Uuid& letter_id,
                                                            const Uuid& user_id) const {
    auto rows = db_.Exec(ctx, kReceipt, {Param(letter_id), Param(user_id)});
    if (!rows) return Fail(rows.error());
    LetterReceipt out;
    if (rows->empty()) return out;
    auto status = rows->Get<std::string>(0, "status");
    auto read_at = rows->Get<std::optional<Time>>(0, "read_at");
    auto completed_at = rows->Get<std::optional<Time>>(0, "completed_at");
    if (!status) return Fail(status.error());
    if (!read_at) return Fail(read_at.error());
    if (!completed_at) return Fail(completed_at.error());
    return LetterReceipt{std::move(*status), *read_at, *completed_at};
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

// Follows the same path as ListInbox, but access comes from current department membership instead
// of recipient rows. With unread_only false, the test on read_at is switched off and read
// dispositions are listed as well.
Result<DispositionInboxPage> LetterInboxRepositoryImpl::ListDispositions(const Context& ctx, const Uuid& user_id,
                                                                         bool unread_only, std::int64_t limit,
                                                                         std::int64_t offset) const {
    Params params{Param(user_id), Param(unread_only), Param(limit), Param(offset)};
    auto rows = db_.Exec(ctx, kPageDispositionInbox, params);
    if (!rows) return Fail(rows.error());
    // Here the leading 2 parameters, user and unread flag, are what the count statement takes.
    auto total = PageTotal(db_, ctx, *rows, offset > 0, kCountDispositionInbox, std::move(params), 2);
    if (!total) return Fail(total.error());
    auto dispositions = record::ReadAllByName(tables::Dispositions(), *rows);
    if (!dispositions) return Fail(dispositions.error());

    DispositionInboxPage page;
    page.Total = *total;
    page.Items.resize(dispositions->size());
    for (int r = 0; r < rows->size(); ++r) {
        DispositionInboxItem& item = page.Items[static_cast<std::size_t>(r)];
        // Must come before the letter summary is built, which takes the letter's id from this
        // record because the statement does not select l.id separately.
        item.Disposition = std::move((*dispositions)[static_cast<std::size_t>(r)]);
        auto number = rows->Get<std::string>(r, "letter_number");
        auto subject = rows->Get<std::string>(r, "letter_subject");
        auto due = rows->Get<std::optional<Time>>(r, "letter_due_date");
        auto status = rows->Get<std::string>(r, "letter_status");
        if (!number) return Fail(number.error());
        if (!subject) return Fail(subject.error());
        // This fails only when the column cannot be read; a letter without a due date passes with
        // an empty optional.
        if (!due) return Fail(due.error());
        if (!status) return Fail(status.error());
        item.Letter = {item.Disposition.LetterID, std::move(*number), std::move(*subject), *due, std::move(*status)};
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
