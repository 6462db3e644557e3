#pragma once

#include <cstdint>
#include <optional>

#include "internal/contract/list_cursor.hpp"
#include "internal/http/http_context.hpp"

// The query parameters the letter lists share.
namespace kelvora::letter_query {

// "page" (default 1) and "limit" (default 10) as given; text that is no decimal integer counts as 0 (an
// empty value too), and the processors correct values below 1.
std::int64_t Page(const HttpContext& c);
std::int64_t Limit(const HttpContext& c);

// "cursor": absent leaves by_cursor false; present (empty for the first page) sets it and decodes the key
// into after. False once it has answered 400 "invalid cursor".
bool Cursor(HttpContext& c, bool& by_cursor, std::optional<ListKey>& after);

}  // namespace kelvora::letter_query
