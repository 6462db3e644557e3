/*
 * Builds the bodies that replies are made of and does the arithmetic of paging. The envelope can
 * be written as a tree by ToJson or straight as text by AppendTo, and a change to one needs the
 * same change in the other. For paging, page and limit go through NormalizePage and NormalizeLimit
 * first; PageOffset and PaginationResponse::Make then work on the results.
 */
#include "internal/contract/response.hpp"

#include <algorithm>
#include <limits>
#include <map>

namespace kelvora {

json::value ResponseError::ToJson() const { return json::object{{"code", Code}, {"entity", Entity}, {"cause", Cause}}; }

ResponseError NewResponseError(std::string code, std::string entity, std::string cause) {
    return ResponseError{std::move(code), std::move(entity), std::move(cause)};
}

json::value Response::ToJson() const {
    json::object o;
    o.reserve(3);
    o.emplace("success", Success);
    o.emplace("data", Data);
    if (Errors) {
        o.emplace("errors", ToJsonArray(*Errors));
    } else {
        o.emplace("errors", nullptr);
    }
    return o;
}

// Adds to whatever out already holds. The literals fix the order success, data, errors, the order
// in which ToJson inserts them.
void Response::AppendTo(std::string& out) const {
    out += Success ? R"({"success":true,"data":)" : R"({"success":false,"data":)";
    AppendJson(out, Data);
    out += R"(,"errors":)";
    if (Errors) {
        AppendJson(out, ToJsonArray(*Errors));
    } else {
        out += "null";
    }
    out += '}';
}

// An empty vector still counts as set, so it is written as [] rather than null.
Response BuildErrorResponse(std::vector<ResponseError> errors) { return Response{false, nullptr, std::move(errors)}; }

json::value ErrorResponse::ToJson() const {
    json::object o;
    o.reserve(4);
    o.emplace("error", Error);
    o.emplace("message", Message);
    if (!Details.empty()) {
        // Free-form maps go out with their keys sorted.
        std::vector<const json::key_value_pair*> members;
        // Sorts pointers to avoid copying the values twice; they stay valid because Details is not
        // changed meanwhile.
        for (const auto& kv : Details) members.push_back(&kv);
        std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
        json::object sorted;
        // The object keeps insertion order, so inserting in sorted order is what sorts the output.
        for (auto* kv : members) sorted.emplace(kv->key(), kv->value());
        o.emplace("details", std::move(sorted));
    }
    o.emplace("code", Code);
    return o;
}

json::value SuccessResponse::ToJson() const {
    json::object o;
    o.emplace("message", Message);
    if (Data) o.emplace("data", *Data);
    return o;
}

PaginationResponse PaginationResponse::Make(std::int64_t total, std::int64_t page, std::int64_t limit) {
    PaginationResponse p;
    p.TotalCount = total;
    p.Page = page;
    p.Limit = limit;
    // With a limit of 10, 21 records give (21 + 9) / 10 = 3 pages and 20 give 2. A limit of 0
    // skips the division, and no records give 0, raised to 1 below.
    p.TotalPages = limit > 0 ? (total + limit - 1) / limit : 1;
    if (p.TotalPages < 1) p.TotalPages = 1;
    return p;
}

json::value PaginationResponse::ToJson() const {
    json::object out{{"total_count", TotalCount}, {"page", Page}, {"limit", Limit}, {"total_pages", TotalPages}};
    if (TotalIsLowerBound) out.emplace("total_is_lower_bound", true);
    if (NextCursor) out.emplace("next_cursor", *NextCursor);
    return out;
}

std::int64_t NormalizePage(std::int64_t page) { return page < 1 ? 1 : page; }
std::int64_t NormalizeLimit(std::int64_t limit) { return limit < 1 ? 10 : std::min(limit, kMaxListLimit); }

std::int64_t PageOffset(std::int64_t page, std::int64_t limit) {
    std::int64_t offset = 0;
    // Returning early also keeps page - 1 from overflowing for the lowest possible page.
    if (page <= 1) return 0;
    // Page 3 with a limit of 10 skips 2 * 10 = 20 rows.
    if (__builtin_mul_overflow(page - 1, limit, &offset)) return std::numeric_limits<std::int64_t>::max();
    return offset;
}

}  // namespace kelvora
