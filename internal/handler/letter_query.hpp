#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "internal/contract/letter.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/contract/list_cursor.hpp"
#include "internal/http/http_context.hpp"
#include "internal/http/response.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// The query parameters the letter lists share.
namespace kelvora::letter_query {

// "page" (default 1) and "limit" (default 10) as given; text that is no decimal integer counts as 0 (an
// empty value too), and the processors correct values below 1.
std::int64_t Page(const HttpContext& c);
std::int64_t Limit(const HttpContext& c);

// A parameter from a fixed set of words; absent or empty gives the default, anything else answers 400
// "invalid <name>" and gives nullopt.
template <std::size_t N>
std::optional<std::string> Choice(HttpContext& c, std::string_view name, const std::string_view (&allowed)[N],
                                  std::string_view fallback) {
    auto value = c.NonEmptyQuery(name);
    if (!value) return std::string(fallback);
    if (std::find(std::begin(allowed), std::end(allowed), *value) == std::end(allowed)) {
        WriteErrorText(c, 400, "invalid " + std::string(name));
        return std::nullopt;
    }
    return value;
}

// An RFC 3339 time parameter; absent or empty gives nullopt in `out`, text that does not parse answers
// 400 "invalid <name>" and gives false.
bool TimeParam(HttpContext& c, std::string_view name, std::optional<Time>& out);
// A UUID parameter, likewise.
bool IdParam(HttpContext& c, std::string_view name, std::optional<Uuid>& out);

// "cursor": absent leaves by_cursor false; present (empty for the first page) sets it and decodes the key
// into after. False once it has answered 400 "invalid cursor".
bool Cursor(HttpContext& c, bool& by_cursor, std::optional<ListKey>& after);

// The incoming list's filters: "status", "q", "due_before", "due_after". False once it has answered 400.
bool IncomingFilters(HttpContext& c, ListIncomingLettersRequest& request);
// The outgoing list's: "q", "status" (one of the register's statuses), "department_id", "sent_after",
// "sent_before".
bool OutgoingFilters(HttpContext& c, ListOutgoingLettersRequest& request);

}  // namespace kelvora::letter_query
