#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

// Reasons a token is refused; callers wrap them ("invalid token: ...").
namespace token_error {
inline constexpr std::string_view kMalformed = "token is malformed: ";
inline constexpr std::string_view kSegmentCount = "token contains an invalid number of segments";
inline constexpr std::string_view kHeaderBase64 = "could not base64 decode header";
inline constexpr std::string_view kHeaderJson = "could not JSON decode header";
inline constexpr std::string_view kClaimsBase64 = "could not base64 decode claims";
inline constexpr std::string_view kClaimsJson = "could not JSON decode claims";
inline constexpr std::string_view kSignatureBase64 = "could not base64 decode signature";
inline constexpr std::string_view kUnexpectedMethod = "unexpected signing method: ";
inline constexpr std::string_view kSignatureInvalid = "signature is invalid";
inline constexpr std::string_view kExpired = "token is expired";
inline constexpr std::string_view kNotValidYet = "token is not valid yet";
inline constexpr std::string_view kBadExp = "token has invalid claims: exp is not a number";
inline constexpr std::string_view kBadNbf = "token has invalid claims: nbf is not a number";
inline constexpr std::string_view kEmptyKey = "signing key is empty";
inline constexpr std::string_view kSignFailed = "could not compute the signature";
}  // namespace token_error

// Unpadded base64url (RFC 4648 section 5), as JWS segments use it.
std::string Base64UrlEncode(std::string_view data);
// Refuses padding, characters outside the alphabet and impossible lengths; unused trailing bits are ignored.
std::optional<std::string> Base64UrlDecode(std::string_view text);

// Compact HS256 token: header {"alg":"HS256","typ":"JWT"}, the claims in their member order.
Result<std::string> SignHS256(const json::object& claims, std::string_view secret);

// Verifies an HS256/HS384/HS512 token and its exp/nbf claims (no leeway) and returns its claims.
Result<json::object> VerifyToken(std::string_view token, std::string_view secret, Time now);

// The token of an Authorization header of exactly "Bearer <token>", or nullopt.
std::optional<std::string_view> BearerToken(std::string_view header);

}  // namespace kelvora
