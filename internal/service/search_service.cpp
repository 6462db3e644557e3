/*
 * Answers full-text searches and looks for letters similar to a given one. Search validates the
 * query, builds a filter and turns the hits into contract objects with pagination. The two
 * similarity entry points differ only in where their probe comes from, a stored letter or an
 * unsaved draft, and both end in Similar. Repository errors are passed on as they are.
 */
#include "internal/service/search_service.hpp"

#include "internal/transformer/search_transformer.hpp"

namespace kelvora {

Result<SearchResponse> SearchServiceImpl::Search(const Context& ctx, const SearchRequest& request) const {
    const Error invalid = Error::Validation("invalid query", kCodeInvalidField);
    if (request.Query.empty()) return Fail(invalid);
    // Three outcomes: the check itself failed, the query has nothing to search for, or the search
    // may go on. Only the second is the caller's mistake and gets the validation error.
    auto searchable = search_.Searchable(ctx, request.Query);
    if (!searchable) return Fail(searchable.error());
    if (!*searchable) return Fail(invalid);

    const std::int64_t page = NormalizePage(request.Page);
    const std::int64_t limit = NormalizeLimit(request.Limit);
    SearchFilter filter{.Query = request.Query,
                        .Kind = std::nullopt,
                        .Status = request.Status,
                        .From = request.From,
                        .To = request.To,
                        .Limit = limit,
                        .Offset = PageOffset(page, limit)};
    // "all" means no restriction, so Kind stays nullopt; another value is passed on as the filter.
    if (request.Kind != "all") filter.Kind = request.Kind;
    auto found = search_.Search(ctx, filter);
    if (!found) return Fail(found.error());

    SearchResponse out;
    out.Results.reserve(found->Hits.size());
    for (const SearchHit& hit : found->Hits) out.Results.push_back(SearchHitToContract(hit));
    out.Pagination = PaginationResponse::Make(found->Total.Total, page, limit);
    // Has to follow Make, whose result replaces the whole pagination object. It tells the client
    // that the total may be higher than the number given.
    out.Pagination.TotalIsLowerBound = found->Total.LowerBound;
    return out;
}

Result<SimilarLettersResponse> SearchServiceImpl::Similar(const Context& ctx, const SimilarProbe& probe) const {
    auto found = search_.Similar(ctx, probe);
    if (!found) return Fail(found.error());
    SimilarLettersResponse out;
    out.Letters.reserve(found->size());
    for (const SimilarLetter& letter : *found) out.Letters.push_back(SimilarLetterToContract(letter));
    return out;
}

Result<SimilarLettersResponse> SearchServiceImpl::SimilarTo(const Context& ctx, const Uuid& id) const {
    auto probe = search_.ProbeOf(ctx, id);
    if (!probe) return Fail(probe.error());
    return Similar(ctx, *probe);
}

Result<SimilarLettersResponse> SearchServiceImpl::SimilarToDraft(const Context& ctx,
                                                                 const CreateIncomingLetterRequest& draft) const {
    // A draft is not stored yet, so there is no letter of its own to exclude from the matches.
    return Similar(ctx, SimilarProbe{.ExcludeID = std::nullopt,
                                     .SenderInstitutionID = draft.SenderInstitutionID,
                                     .ReferenceNumber = draft.ReferenceNumber,
                                     .Subject = draft.Subject,
                                     .ReceivedDate = draft.ReceivedDate});
}

}  // namespace kelvora
