// The Authorization header and the token it carries. An odd first byte instead makes the rest the claims
// of a token signed here, which must verify unless its time claims refuse it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/util/jwt.hpp"

using namespace kelvora;

namespace {

constexpr std::string_view kSecret = "fuzz-secret-0123456789abcdef";
// One fixed clock for both paths, 1'700'000'000 seconds since the epoch written in microseconds,
// so an input gives the same outcome on every run.
const Time kNow{std::chrono::microseconds(1'700'000'000'000'000)};

void Header(std::string_view header) {
    if (auto token = BearerToken(header)) {
        // A credential holds neither nothing nor a space, so BearerToken has to refuse such a
        // header instead of returning it.
        if (token->empty() || token->find(' ') != std::string_view::npos) std::abort();
        (void)VerifyToken(*token, kSecret, kNow);
    }
    (void)VerifyToken(header, kSecret, kNow);

    auto decoded = Base64UrlDecode(header);
    // Base64 turns four characters into at most three bytes, so decoded data longer than its text
    // means a broken decoder.
    if (decoded && decoded->size() > header.size()) std::abort();
    if (Base64UrlDecode(Base64UrlEncode(header)) != std::string(header)) std::abort();
}

void SignAndVerify(std::string_view claims_text) {
    auto value = ParseJson(claims_text);
    // Claims are a JSON object; any other input ends here without testing the signer.
    if (!value || !value->is_object()) return;
    auto token = SignHS256(value->as_object(), kSecret);
    if (!token) std::abort();
    if (!BearerToken("Bearer " + *token)) std::abort();
    auto claims = VerifyToken(*token, kSecret, kNow);
    if (claims) return;
    // The token was signed with the same secret a moment ago, so a bad signature or malformed
    // token is a bug. Only the input's own exp and nbf may refuse it.
    const std::string& why = claims.error().message();
    if (why != token_error::kExpired && why != token_error::kNotValidYet && why != token_error::kBadExp &&
        why != token_error::kBadNbf) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0)
        SignAndVerify(rest);
    else
        Header(rest);
    return 0;
}
