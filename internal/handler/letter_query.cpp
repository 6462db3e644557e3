/*
 * Parses the query parameters of the letter lists. The bool helpers return false only after
 * writing a 400, so a caller must stop there; true also covers an absent parameter.
 */
#include "internal/handler/letter_query.hpp"

#include "internal/http/response.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora::letter_query {

namespace {
constexpr std::string_view kOutgoingStatuses[] = {"draft", "approved", "sent", "cancelled"};

// The fallback stands in only for an absent parameter: no limit gives 10, while "limit=" or
// "limit=ten" gives 0.
std::int64_t WholeNumber(const HttpContext& c, std::string_view name, std::string_view fallback) {
    return ParseDecimalInt(c.Query(name).value_or(std::string(fallback))).value_or(0);
}
}  // namespace

std::int64_t Page(const HttpContext& c) { return WholeNumber(c, "page", "1"); }
std::int64_t Limit(const HttpContext& c) { return WholeNumber(c, "limit", "10"); }

bool TimeParam(HttpContext& c, std::string_view name, std::optional<Time>& out) {
    // Cleared first, so an absent parameter leaves no earlier value behind.
    out.reset();
    auto text = c.NonEmptyQuery(name);
    if (!text) return true;
    out = ParseRfc3339(*text);
    if (out) return true;
    WriteErrorText(c, 400, "invalid " + std::string(name));
    return false;
}

bool IdParam(HttpContext& c, std::string_view name, std::optional<Uuid>& out) {
    out.reset();
    auto text = c.NonEmptyQuery(name);
    if (!text) return true;
    out = ParseUuid(*text);
    if (out) return true;
    WriteErrorText(c, 400, "invalid " + std::string(name));
    return false;
}

bool Cursor(HttpContext& c, bool& by_cursor, std::optional<ListKey>& after) {
    auto text = c.Query("cursor");
    if (!text) return true;
    // Neither output is reset in this function, so callers pass a fresh request. An empty cursor
    // sets by_cursor and leaves after unset, which asks for the first page.
    by_cursor = true;
    if (text->empty()) return true;
    after = DecodeListCursor(*text);
    if (after) return true;
    WriteErrorText(c, 400, "invalid cursor");
    return false;
}

bool IncomingFilters(HttpContext& c, ListIncomingLettersRequest& request) {
    // Passed on unchecked, unlike the outgoing status, which must be one of kOutgoingStatuses.
    request.Status = c.NonEmptyQuery("status");
    request.Query = c.NonEmptyQuery("q");
    return TimeParam(c, "due_before", request.DueBefore) && TimeParam(c, "due_after", request.DueAfter);
}

bool OutgoingFilters(HttpContext& c, ListOutgoingLettersRequest& request) {
    request.Query = c.NonEmptyQuery("q");
    auto status = Choice(c, "status", kOutgoingStatuses, "");
    if (!status) return false;
    if (!status->empty()) request.Status = std::move(*status);
    // The && stops at the first failure, so at most one 400 is written.
    return IdParam(c, "department_id", request.DepartmentID) && TimeParam(c, "sent_after", request.SentAfter) &&
           TimeParam(c, "sent_before", request.SentBefore);
}

}  // namespace kelvora::letter_query
