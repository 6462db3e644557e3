/*
 * Runs full-text search over both letter registers and looks for incoming letters that resemble a
 * given one, leaving ranking, highlighting and comparison to PostgreSQL. Search renders its
 * filters once and uses them in two statements, a count and a page, so both describe the same set
 * of matches. For duplicates, ProbeOf loads the columns to compare and Similar takes them as its
 * parameters; a probe can also be filled in without a stored letter. Result columns are matched to
 * fields by name, which ties the aliases in the SQL to the tables of columns below it.
 */
#include "internal/repository/search_repository.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "internal/repository/record.hpp"

namespace kelvora {

namespace {

// The query's terms under the registers' one configuration (db/schema.sql).
constexpr std::string_view kTerms = "websearch_to_tsquery('public.letter_search', $1)";
// numnode counts the words and operators left in the parsed query, so one made up only of stop
// words gives 0 and the answer is false. The configuration is spelled out again here and must stay
// the same as in kTerms.
constexpr std::string_view kSearchable = "SELECT numnode(websearch_to_tsquery('public.letter_search', $1)) > 0";
// The placeholders take kTerms and the text of FilterSql. The alias s is part of the contract,
// since the filters refer to s.letter_kind, s.status and s.letter_date; kPage uses the same alias
// for that reason.
constexpr std::string_view kMatches = "letter_search_documents s WHERE s.document @@ {}{}";
// The page's letters with the subject's matches between the markers; the markers' own characters are
// taken out of the subject first, so that every marker in the answer is one ts_headline placed.
constexpr std::string_view kPage =
    "WITH hits AS ("
    "SELECT s.letter_kind, s.letter_id, s.created_at, ts_rank_cd(s.document, q.query) AS rank, q.query "
    "FROM letter_search_documents s, {} q(query) WHERE s.document @@ q.query{} "
    "ORDER BY rank DESC, s.created_at DESC, s.letter_id DESC LIMIT ${} OFFSET ${}) "
    "SELECT h.letter_kind AS kind, h.letter_id AS id, COALESCE(i.letter_number, o.letter_number) AS letter_number, "
    "COALESCE(i.subject, o.subject) AS subject, COALESCE(i.status, o.status) AS status, "
    "CASE WHEN h.letter_kind = 'incoming' THEN i.received_date ELSE COALESCE(o.sent_at, o.created_at) END AS date, "
    "h.rank, ts_headline('public.letter_search', translate(COALESCE(i.subject, o.subject), chr(1) || chr(2), ''), "
    "h.query, 'HighlightAll=true, StartSel=' || chr(1) || ', StopSel=' || chr(2)) AS subject_marked, "
    "a.attachment_id, a.file_name AS attachment_file_name, a.snippet AS attachment_snippet "
    "FROM hits h "
    "LEFT JOIN letters_incoming i ON h.letter_kind = 'incoming' AND i.id = h.letter_id "
    "LEFT JOIN letters_outgoing o ON h.letter_kind = 'outgoing' AND o.id = h.letter_id "
    // The attachment whose text matches best, with a passage around its matches.
    "LEFT JOIN LATERAL (SELECT t.attachment_id, COALESCE(ia.file_name, oa.file_name) AS file_name, "
    "ts_headline('public.letter_search', translate(t.content, chr(1) || chr(2), ''), h.query, "
    "'MaxFragments=2, MaxWords=24, MinWords=8, StartSel=' || chr(1) || ', StopSel=' || chr(2)) AS snippet "
    "FROM attachment_texts t "
    "LEFT JOIN letter_incoming_attachments ia ON t.letter_kind = 'incoming' AND ia.id = t.attachment_id "
    "LEFT JOIN letter_outgoing_attachments oa ON t.letter_kind = 'outgoing' AND oa.id = t.attachment_id "
    "WHERE t.letter_kind = h.letter_kind AND t.letter_id = h.letter_id AND t.document @@ h.query "
    "ORDER BY ts_rank_cd(t.document, h.query) DESC, t.attachment_id LIMIT 1) a ON true "
    "ORDER BY h.rank DESC, h.created_at DESC, h.letter_id DESC";

// A letter with deleted_at set yields no row, which ProbeOf reports as not found.
constexpr std::string_view kProbe =
    "SELECT id, sender_institution_id, reference_number, subject, received_date FROM letters_incoming "
    "WHERE id = $1 AND deleted_at IS NULL";
// Probable duplicates: the same sender institution and reference number, an attachment with the same
// SHA-256 as one of the letter's own, or a subject of trigram similarity at least 0.8 received within 14
// days. The live letters' lower-cased subjects and reference numbers are indexed in
// letters_incoming_search; the letters sharing a file come as an array, so each rule keeps its index.
constexpr std::string_view kSimilar =
    "WITH shared AS (SELECT ARRAY(SELECT DISTINCT t.letter_id FROM attachment_texts mine "
    "JOIN attachment_texts t ON t.sha256 = mine.sha256 AND t.letter_kind = 'incoming' "
    "WHERE mine.letter_kind = 'incoming' AND mine.letter_id = $1::uuid AND mine.sha256 IS NOT NULL) AS ids) "
    "SELECT l.id, l.letter_number, l.subject, l.status, l.received_date AS date, "
    "COALESCE(s.reference_number = lower($3) AND l.sender_institution_id = $2, false) AS same_reference, "
    "l.id = ANY(shared.ids) AS same_attachment, "
    "COALESCE(similarity(s.subject, lower($4)) >= 0.8 "
    "AND l.received_date BETWEEN $5::timestamptz - interval '14 days' AND $5::timestamptz + interval '14 days', "
    "false) AS similar_subject, "
    "similarity(s.subject, lower($4)) AS similarity "
    "FROM shared, letters_incoming_search s JOIN letters_incoming l ON l.id = s.id "
    "WHERE ($1::uuid IS NULL OR s.id <> $1::uuid) AND ("
    "(s.reference_number = lower($3) AND l.sender_institution_id = $2) "
    "OR s.id = ANY(shared.ids) "
    "OR (s.subject % lower($4) AND similarity(s.subject, lower($4)) >= 0.8 "
    "AND l.received_date BETWEEN $5::timestamptz - interval '14 days' AND $5::timestamptz + interval '14 days')) "
    "ORDER BY same_reference DESC, same_attachment DESC, similarity DESC, l.created_at DESC, l.id LIMIT 50";

const record::Table<SimilarProbe>& ProbeRows() {
    // The letter's id is read into ExcludeID, so a probe loaded from a stored letter keeps that
    // letter out of its own list of duplicates.
    static const record::Table<SimilarProbe> shape(
        "similar_probe", {"id"},
        {
            record::Col<&SimilarProbe::ExcludeID>("id"),
            record::Col<&SimilarProbe::SenderInstitutionID>("sender_institution_id"),
            record::Col<&SimilarProbe::ReferenceNumber>("reference_number"),
            record::Col<&SimilarProbe::Subject>("subject"),
            record::Col<&SimilarProbe::ReceivedDate>("received_date"),
        });
    return shape;
}

const record::Table<SimilarLetter>& SimilarRows() {
    // The reference and subject flags are wrapped in COALESCE in kSimilar because a probe without
    // a reference number, institution or date makes those comparisons null, which a plain true or
    // false could not hold. The attachment flag compares with an array that is empty, not null,
    // when no file is shared.
    static const record::Table<SimilarLetter> shape("similar_letter", {"id"},
                                                    {
                                                        record::Col<&SimilarLetter::ID>("id"),
                                                        record::Col<&SimilarLetter::LetterNumber>("letter_number"),
                                                        record::Col<&SimilarLetter::Subject>("subject"),
                                                        record::Col<&SimilarLetter::Status>("status"),
                                                        record::Col<&SimilarLetter::Date>("date"),
                                                        record::Col<&SimilarLetter::SameReference>("same_reference"),
                                                        record::Col<&SimilarLetter::SameAttachment>("same_attachment"),
                                                        record::Col<&SimilarLetter::SimilarSubject>("similar_subject"),
                                                        record::Col<&SimilarLetter::Similarity>("similarity"),
                                                    });
    return shape;
}

const record::Table<SearchHit>& HitRows() {
    // The attachment columns come from a left join and are null when none of the letter's
    // attachment texts matches. AttachmentMarked is read from the column attachment_snippet, the
    // one pair here whose names differ.
    static const record::Table<SearchHit> shape("search_hit", {"id"},
                                                {
                                                    record::Col<&SearchHit::Kind>("kind"),
                                                    record::Col<&SearchHit::ID>("id"),
                                                    record::Col<&SearchHit::LetterNumber>("letter_number"),
                                                    record::Col<&SearchHit::Subject>("subject"),
                                                    record::Col<&SearchHit::Status>("status"),
                                                    record::Col<&SearchHit::Date>("date"),
                                                    record::Col<&SearchHit::Rank>("rank"),
                                                    record::Col<&SearchHit::SubjectMarked>("subject_marked"),
                                                    record::Col<&SearchHit::AttachmentID>("attachment_id"),
                                                    record::Col<&SearchHit::AttachmentFileName>("attachment_file_name"),
                                                    record::Col<&SearchHit::AttachmentMarked>("attachment_snippet"),
                                                });
    return shape;
}

// The filters after the match, as " AND ..." with their parameters appended after the query's $1.
std::string FilterSql(const SearchFilter& filter, Params& params) {
    // Stays empty when no filter is set, and the match condition then stands alone.
    std::string sql;
    // Pushing first makes params.size() the number of the new value. With only Kind and From set,
    // the text is " AND s.letter_kind = $2 AND s.letter_date >= $3". Values travel as parameters
    // and only the fixed conditions become SQL text.
    const auto add = [&](std::string_view condition, ParamValue value) {
        params.push_back(std::move(value));
        sql += fmt::format(fmt::runtime(condition), params.size());
    };
    if (filter.Kind) add(" AND s.letter_kind = ${}", Param(*filter.Kind));
    if (filter.Status) add(" AND s.status = ${}", Param(*filter.Status));
    if (filter.From) add(" AND s.letter_date >= ${}", Param(*filter.From));
    // Both ends of the date range are included, unlike the register export, whose end is excluded.
    if (filter.To) add(" AND s.letter_date <= ${}", Param(*filter.To));
    return sql;
}

}  // namespace

Result<bool> SearchRepositoryImpl::Searchable(const Context& ctx, const std::string& query) const {
    // A select without FROM returns exactly one row, so reading row 0 needs no check for an empty
    // result.
    auto rows = db_.Read(ctx, kSearchable, {Param(query)});
    if (!rows) return Fail(rows.error());
    return rows->Get<bool>(0, 0);
}

// A query without searchable terms is no error here: an empty tsquery matches nothing, so the page
// is simply empty. Searchable lets a caller tell that case from a query that found no letters.
Result<SearchPage> SearchRepositoryImpl::Search(const Context& ctx, const SearchFilter& filter) const {
    // The query must be the first parameter, because kTerms refers to it as $1 in both statements.
    Params params{Param(filter.Query)};
    const std::string filters = FilterSql(filter, params);
    // The count has no placeholders for limit and offset, so the page gets its own, longer list.
    // It has to be copied before params is moved into the first statement.
    Params page_params = params;
    page_params.push_back(Param(filter.Limit));
    // PostgreSQL rejects a negative OFFSET, so -5 is treated as 0. Limit and offset must be the
    // last two values, in this order, since kPage is given size() - 1 and size() as their numbers:
    // with Kind and Status set they are $4 and $5.
    page_params.push_back(Param(std::max<std::int64_t>(filter.Offset, 0)));
    // How many documents a query matches decides the plan, so both statements are planned at every run.
    const std::array<Statement, 2> statements{
        Statement{std::string(kPlanEachRun) + BoundedCountSql(fmt::format(fmt::runtime(kMatches), kTerms, filters)),
                  std::move(params)},
        Statement{std::string(kPlanEachRun) +
                      fmt::format(fmt::runtime(kPage), kTerms, filters, page_params.size() - 1, page_params.size()),
                  std::move(page_params)},
    };
    // Results are read by position: 0 is the count, 1 the page. If both statements fail, the
    // count's error is the one returned.
    auto results = db_.ExecAll(ctx, statements);
    auto total = record::ReadCount(results[0]);
    if (!total) return Fail(total.error());
    if (!results[1]) return Fail(results[1].error());
    auto hits = record::ReadAllByName(HitRows(), *results[1]);
    if (!hits) return Fail(hits.error());
    return SearchPage{std::move(*hits), Bounded(*total)};
}

Result<SimilarProbe> SearchRepositoryImpl::ProbeOf(const Context& ctx, const Uuid& id) const {
    // The id is the key looked up, so the result holds one row or none; an empty result has to be
    // turned into an error before front() is called.
    auto rows = record::Select(db_, ctx, ProbeRows(), kProbe, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    return std::move(rows->front());
}

// Any one of the three rules is enough for a letter to be listed. A probe received on the 15th
// takes similar subjects received from the 1st to the 29th, both ends included. In kSimilar the %
// operator stays beside the 0.8 test because a trigram index can serve the operator but not the
// function call; it applies pg_trgm's own threshold, so a setting above 0.8 would lose matches.
Result<std::vector<SimilarLetter>> SearchRepositoryImpl::Similar(const Context& ctx, const SimilarProbe& probe) const {
    // The order must follow $1 to $5 in kSimilar. With a null ExcludeID nothing is excluded and
    // the list of shared files is empty, so only the reference and subject rules can match.
    return record::Select(db_, ctx, SimilarRows(), kSimilar,
                          {Param(probe.ExcludeID), Param(probe.SenderInstitutionID), Param(probe.ReferenceNumber),
                           Param(probe.Subject), Param(probe.ReceivedDate)});
}

}  // namespace kelvora
