/*
 * Stores and looks up outgoing letters and the links from each to the incoming letters it answers,
 * in PostgreSQL. Whole-row work on letters goes through the record helpers with the table
 * descriptions, while the replies are mostly handled by SQL written here and read back through two
 * small row shapes. Removing a letter only stamps deleted_at, so the reads and writes of letters
 * repeat the test that it is null. The object holds no state besides the executor, so a lock or
 * several steps that belong together depend on the transaction the caller runs them in.
 */
#include "internal/repository/letter_outgoing_repository.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"
#include "internal/repository/text_search.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kWhereLiveId = "id = $1 AND deleted_at IS NULL";
// Guards the update by id, so a removed letter is never changed.
constexpr std::string_view kLive = "deleted_at IS NULL";
// The deleted_at test also keeps the first removal time when the same letter is removed again.
constexpr std::string_view kSoftDelete =
    "UPDATE letters_outgoing SET deleted_at = CURRENT_TIMESTAMP WHERE id = $1 AND deleted_at IS NULL";

// The list: live letters, newest first with the id breaking ties, so that pages never overlap. Each
// filter adds its condition with the next parameter. lower(x) LIKE lower(q) is exactly x ILIKE q; the
// trigram indexes are on the lower-cased columns, and a term they cannot look up uses the same test in a
// form no index matches.
constexpr std::string_view kNewestFirst = "created_at DESC, id DESC";
constexpr std::string_view kAndStatus = " AND status = ${}";
constexpr std::string_view kAndDepartment = " AND department_id = ${}";
constexpr std::string_view kAndSentAfter = " AND sent_at > ${}";
constexpr std::string_view kAndSentBefore = " AND sent_at < ${}";
// The {0} repeats one argument, so the three comparisons share a single parameter: as the second
// filter, each reads lower($2).
constexpr std::string_view kAndQuery =
    " AND (lower(subject) LIKE lower(${0}) OR lower(letter_number) LIKE lower(${0}) "
    "OR lower(recipient_name) LIKE lower(${0}))";
constexpr std::string_view kAndQueryScan =
    " AND ((lower(subject) || '') LIKE lower(${0}) OR (lower(letter_number) || '') LIKE lower(${0}) "
    "OR (lower(recipient_name) || '') LIKE lower(${0}))";

constexpr std::string_view kWhereOutgoing = "outgoing_letter_id = $1";
// unnest turns the id array into one row per incoming letter, all with the same created_at. The
// casts give the parameters their types, without which unnest could not be resolved. A pair that
// clashes with a unique key is skipped instead of failing the whole insert.
constexpr std::string_view kInsertReplies =
    "INSERT INTO letter_replies (outgoing_letter_id, incoming_letter_id, created_at) "
    "SELECT $1::uuid, i, $3::timestamptz FROM unnest($2::uuid[]) AS t(i) ON CONFLICT DO NOTHING";
// Incoming letters are joined without a deleted_at test, so one removed later still shows as
// answered. Rows of different outgoing letters come mixed, because the order is by incoming letter
// number; outgoing_letter_id tells which letter each row belongs to.
constexpr std::string_view kRepliedLetters =
    "SELECT r.outgoing_letter_id, l.id, l.letter_number, l.subject FROM letter_replies r "
    "JOIN letters_incoming l ON l.id = r.incoming_letter_id WHERE r.outgoing_letter_id = ANY($1) "
    "ORDER BY l.letter_number, l.id";
// A removed draft's replies are no replies.
constexpr std::string_view kRepliesTo =
    "SELECT o.id, o.letter_number, o.subject, o.status, o.sent_at FROM letter_replies r "
    "JOIN letters_outgoing o ON o.id = r.outgoing_letter_id AND o.deleted_at IS NULL "
    "WHERE r.incoming_letter_id = $1 ORDER BY o.created_at, o.id";
constexpr std::string_view kLiveIncoming = "SELECT id FROM letters_incoming WHERE id = ANY($1) AND deleted_at IS NULL";
// AT TIME ZONE turns the instant into local wall time before the year is taken: 2023-12-31 23:30
// UTC in Asia/Tokyo is 08:30 on 1 January, so the year is 2024.
constexpr std::string_view kYearIn = "SELECT extract(year FROM $1::timestamptz AT TIME ZONE $2)::int";

// Shapes of the hand-written reads above, matched by column name.
const record::Table<RepliedLetter>& RepliedLetterRows() {
    // Built once, on the first call, and kept until the program ends, so the returned reference
    // stays valid.
    static const record::Table<RepliedLetter> shape(
        "replied_letter", {"id"},
        {
            record::Col<&RepliedLetter::OutgoingLetterID>("outgoing_letter_id"),
            record::Col<&RepliedLetter::ID>("id"),
            record::Col<&RepliedLetter::LetterNumber>("letter_number"),
            record::Col<&RepliedLetter::Subject>("subject"),
        });
    return shape;
}

const record::Table<ReplyLetter>& ReplyLetterRows() {
    static const record::Table<ReplyLetter> shape("reply_letter", {"id"},
                                                  {
                                                      record::Col<&ReplyLetter::ID>("id"),
                                                      record::Col<&ReplyLetter::LetterNumber>("letter_number"),
                                                      record::Col<&ReplyLetter::Subject>("subject"),
                                                      record::Col<&ReplyLetter::Status>("status"),
                                                      record::Col<&ReplyLetter::SentAt>("sent_at"),
                                                  });
    return shape;
}

}  // namespace

Status LetterOutgoingRepositoryImpl::Create(const Context& ctx, LetterOutgoing& letter) const {
    return record::Insert(db_, ctx, tables::OutgoingLetters(), letter);
}

Result<LetterOutgoing> LetterOutgoingRepositoryImpl::GetLive(const Context& ctx, const Uuid& id) const {
    return record::First(db_, ctx, tables::OutgoingLetters(), kWhereLiveId, {Param(id)});
}

Result<LetterOutgoing> LetterOutgoingRepositoryImpl::GetLiveForUpdate(const Context& ctx, const Uuid& id) const {
    return record::FirstForUpdate(db_, ctx, tables::OutgoingLetters(), kWhereLiveId, {Param(id)});
}

Status LetterOutgoingRepositoryImpl::Update(const Context& ctx, LetterOutgoing& letter,
                                            const std::vector<std::string_view>& columns) const {
    return record::Update(db_, ctx, tables::OutgoingLetters(), letter, columns, kLive);
}

Status LetterOutgoingRepositoryImpl::SoftDelete(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Exec(ctx, kSoftDelete, {Param(id)});
    // The number of rows changed is not looked at, so an unknown or already removed id also
    // succeeds.
    if (!rows) return Fail(rows.error());
    return {};
}

std::string OutgoingListCondition(const OutgoingListFilter& filter, Params& params) {
    std::string where(kLive);
    // The value is pushed before the text is formatted, so params.size() is its own 1-based
    // position. With only Status and SentBefore set, and params empty at the start, the result is
    // "deleted_at IS NULL AND status = $1 AND sent_at < $2". Values already in params are counted
    // too, so the numbering carries on after them.
    auto narrow = [&](std::string_view condition, ParamValue value) {
        params.push_back(std::move(value));
        where += fmt::format(fmt::runtime(condition), params.size());
    };
    if (filter.Status) narrow(kAndStatus, Param(*filter.Status));
    if (filter.DepartmentID) narrow(kAndDepartment, Param(*filter.DepartmentID));
    if (filter.SentAfter) narrow(kAndSentAfter, Param(*filter.SentAfter));
    if (filter.SentBefore) narrow(kAndSentBefore, Param(*filter.SentBefore));
    if (filter.Query) {
        // Both forms take one parameter, so the choice never shifts the numbering. The term is
        // wrapped to match anywhere in the text, and % or _ inside it keep their LIKE meaning.
        narrow(TrigramSearchable(*filter.Query) ? kAndQuery : kAndQueryScan, Param("%" + *filter.Query + "%"));
    }
    return where;
}

Result<OutgoingPage> LetterOutgoingRepositoryImpl::List(const Context& ctx, const OutgoingListFilter& filter) const {
    Params params;
    const std::string where = OutgoingListCondition(filter, params);
    // A negative offset is raised to 0, since PostgreSQL rejects a negative OFFSET; the limit is
    // passed on as given.
    auto page = record::FindCounted(db_, ctx, tables::OutgoingLetters(),
                                    {.where = where,
                                     .params = std::move(params),
                                     .order_by = kNewestFirst,
                                     .limit = filter.Limit,
                                     .offset = std::max<std::int64_t>(filter.Offset, 0)});
    if (!page) return Fail(page.error());
    return OutgoingPage{std::move(page->rows), page->total};
}

Status LetterOutgoingRepositoryImpl::ReplaceReplies(const Context& ctx, const Uuid& outgoing_id,
                                                    const std::vector<Uuid>& incoming_ids) const {
    // The old links must go first, or those missing from incoming_ids would remain. The delete and
    // the insert are separate statements and take effect together only inside one transaction.
    if (auto s = record::Delete(db_, ctx, tables::Replies(), kWhereOutgoing, {Param(outgoing_id)}); !s) return s;
    // An empty list is a valid request: it leaves the letter answering nothing.
    if (incoming_ids.empty()) return {};
    auto rows = db_.Exec(ctx, kInsertReplies, {Param(outgoing_id), ArrayParam(incoming_ids), Param(Now())});
    if (!rows) return Fail(rows.error());
    return {};
}

Result<std::vector<RepliedLetter>> LetterOutgoingRepositoryImpl::RepliedLetters(
    const Context& ctx, const std::vector<Uuid>& outgoing_ids) const {
    if (outgoing_ids.empty()) return std::vector<RepliedLetter>{};
    return record::Select(db_, ctx, RepliedLetterRows(), kRepliedLetters, {ArrayParam(outgoing_ids)});
}

// Only the outgoing side is tested for removal, so the replies to a removed incoming letter are
// still found.
Result<std::vector<ReplyLetter>> LetterOutgoingRepositoryImpl::RepliesTo(const Context& ctx,
                                                                         const Uuid& incoming_id) const {
    return record::Select(db_, ctx, ReplyLetterRows(), kRepliesTo, {Param(incoming_id)});
}

// Unknown and removed ids are left out without an error. The result follows no set order, and an
// id given twice comes back once, so compare its size only with a list free of duplicates.
Result<std::vector<Uuid>> LetterOutgoingRepositoryImpl::LiveIncomingIDs(const Context& ctx,
                                                                        const std::vector<Uuid>& ids) const {
    std::vector<Uuid> out;
    if (ids.empty()) return out;
    auto rows = db_.Read(ctx, kLiveIncoming, {ArrayParam(ids)});
    if (!rows) return Fail(rows.error());
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto id = rows->Get<Uuid>(r, 0);
        // One unreadable id fails the whole call, so a partial list is never taken for the full
        // answer.
        if (!id) return Fail(id.error());
        out.push_back(*id);
    }
    return out;
}

Result<int> LetterOutgoingRepositoryImpl::YearIn(const Context& ctx, const Time& at, std::string_view zone) const {
    auto rows = db_.Read(ctx, kYearIn, {Param(at), Param(zone)});
    if (!rows) return Fail(rows.error());
    // A select without FROM yields one row, so an empty result is an internal error, caught before
    // row 0 is read.
    if (rows->empty()) return Fail(Error::Internal("the year query returned no row"));
    return rows->Get<int>(0, 0);
}

}  // namespace kelvora
