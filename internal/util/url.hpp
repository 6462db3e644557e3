#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvora {

// Percent-decoding; with plus_as_space, '+' reads as a blank (query strings). nullopt on a bad escape.
std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space);

// First value of a query parameter; pairs with a bad escape are skipped.
std::optional<std::string> QueryValue(std::string_view raw_query, std::string_view name);

// The (decoded) name of the first query parameter whose decoded name or value is not UTF-8 or holds a
// NUL; nullopt when every one is text. A name that is not text itself is given as "query".
std::optional<std::string> FirstNonTextQueryParameter(std::string_view raw_query);

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool ValidUtf8(std::string_view text);

// The object key of `url` when it names an object of `bucket` in the store whose public URLs begin with
// `host_url`: same scheme, host and port, no user, query or fragment, and a path of host_url's path, the
// bucket and then the key's segments, each decoded on its own (no empty, "." or ".." segment, no
// decoded "/"). nullopt for anything else.
std::optional<std::string> ObjectKeyUnder(std::string_view url, std::string_view host_url, std::string_view bucket);

}  // namespace kelvora
