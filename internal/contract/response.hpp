#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/util/json.hpp"

namespace kelvora {

// One error item of the envelope; usable as an error value whose text is "code: entity: cause".
struct ResponseError {
    std::string Code;
    std::string Entity;
    std::string Cause;

    std::string Message() const { return Code + ": " + Entity + ": " + Cause; }
    json::value ToJson() const;
};

ResponseError NewResponseError(std::string code, std::string entity, std::string cause);

// The success/failure envelope.
struct Response {
    bool Success = false;
    json::value Data = nullptr;
    std::optional<std::vector<ResponseError>> Errors;

    json::value ToJson() const;
    // The text of ToJson() appended to out, with Data serialised where it is instead of copied into a
    // new tree first.
    void AppendTo(std::string& out) const;
};

Response BuildErrorResponse(std::vector<ResponseError> errors);
inline Response SuccessEnvelope(json::value data) { return Response{true, std::move(data), std::nullopt}; }

// The error body of handlers and guards; details are omitted when empty.
struct ErrorResponse {
    std::string Error;
    std::string Message;
    json::object Details;
    int Code = 0;

    json::value ToJson() const;
};

struct SuccessResponse {
    std::string Message;
    std::optional<json::value> Data;

    json::value ToJson() const;
};

struct PaginationResponse {
    std::int64_t TotalCount = 0;
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::int64_t TotalPages = 1;
    // Written only when true: more matched than a list counts exactly, and TotalCount is that limit.
    bool TotalIsLowerBound = false;
    // Written only when set: the cursor of the page after this one, for a request that paged by cursor.
    std::optional<std::string> NextCursor;

    // total_pages is the count over the limit rounded up, and at least 1.
    static PaginationResponse Make(std::int64_t total, std::int64_t page, std::int64_t limit);
    json::value ToJson() const;
};

// The most records one page of a list holds: a larger limit asked for is cut to it (and reported so).
inline constexpr std::int64_t kMaxListLimit = 1000;

// A page below 1 counts as 1, a limit below 1 as 10 and one above kMaxListLimit as kMaxListLimit.
std::int64_t NormalizePage(std::int64_t page);
std::int64_t NormalizeLimit(std::int64_t limit);
// Rows before a 1-based page; a page beyond what a bigint offset can reach comes back empty rather than
// overflowing.
std::int64_t PageOffset(std::int64_t page, std::int64_t limit);

}  // namespace kelvora
