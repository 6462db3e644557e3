/*
 * Signs and verifies three-segment tokens whose signature is an HMAC over the text of the first
 * two segments. Signing encodes the header and claims, computes the MAC of the joined text and
 * appends it. Verification splits at the dots, decodes both JSON objects, picks the digest from
 * the header, recomputes the MAC and looks at the time claims only once it matches. Both
 * directions share the base64url routines and a per-thread keyed context, which is rebuilt when
 * the digest or the secret changes.
 */
#include "internal/util/jwt.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/params.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>

namespace kelvora {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// Inverts kAlphabet so that a byte value indexes its 6-bit number directly: 'A' gives 0, 'a' 26
// and '_' 63. Bytes outside the alphabet keep -1.
constexpr std::array<std::int8_t, 256> MakeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}
constexpr auto kDecodeTable = MakeDecodeTable();

std::unexpected<Error> Refuse(std::string message) { return Fail(Error(ErrorKind::kUnauthorized, std::move(message))); }
std::unexpected<Error> Malformed(std::string_view reason) {
    return Refuse(std::string(token_error::kMalformed) + std::string(reason));
}

std::optional<std::string> OneShotHmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    // HMAC() takes the key length as an int, so a longer key is refused rather than narrowed.
    if (key.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), out, &len) == nullptr) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(out), len);
}

// A thread's keyed HMAC context. The one-shot HMAC() looks the algorithm up and builds its contexts on
// every call, twice per guarded request; a kept context only restarts with the key it holds.
class KeyedMac {
public:
    KeyedMac() = default;
    KeyedMac(const KeyedMac&) = delete;
    KeyedMac& operator=(const KeyedMac&) = delete;
    ~KeyedMac() { Reset(); }

    // There is one slot for digest and key, so a thread that alternates between two secrets
    // rebuilds the context at each change.
    std::optional<std::string> Compute(const EVP_MD* md, std::string_view key, std::string_view data) {
        if (ctx_ != nullptr && md == md_ && key == key_) {
            // A null key without parameters restarts the computation under the key and digest
            // already loaded.
            if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) return Failed();
        } else if (!Start(md, key)) {
            return Failed();
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        std::size_t len = 0;
        if (EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
            EVP_MAC_final(ctx_, out, &len, sizeof out) != 1) {
            return Failed();
        }
        return std::string(reinterpret_cast<const char*>(out), len);
    }

private:
    // Records md_ and key_ only after the init succeeds, so a half-built context cannot match a
    // later call; Compute discards it through Failed().
    bool Start(const EVP_MD* md, std::string_view key) {
        Reset();
        // Fetched once and shared by all threads for the life of the process. A failed fetch is
        // remembered too, since the static is initialised only once.
        static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (mac == nullptr) return false;
        ctx_ = EVP_MAC_CTX_new(mac);
        if (ctx_ == nullptr) return false;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string("digest", const_cast<char*>(EVP_MD_get0_name(md)), 0),
            OSSL_PARAM_construct_end(),
        };
        if (EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) != 1)
            return false;
        md_ = md;
        key_.assign(key);
        return true;
    }
    std::nullopt_t Failed() {
        Reset();
        return std::nullopt;
    }
    void Reset() {
        if (ctx_ != nullptr) EVP_MAC_CTX_free(ctx_);
        ctx_ = nullptr;
        md_ = nullptr;
        // The wipe has to precede clear(), which sets the length to zero but need not erase the
        // secret's bytes.
        OPENSSL_cleanse(key_.data(), key_.size());
        key_.clear();
    }

    EVP_MAC_CTX* ctx_ = nullptr;
    const EVP_MD* md_ = nullptr;
    std::string key_;
};

std::optional<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    // An empty key cannot be told apart from "keep the key" in EVP_MAC_init.
    if (key.empty()) return OneShotHmac(md, key, data);
    // One context per thread means that no lock is needed between restart, update and final.
    thread_local KeyedMac mac;
    return mac.Compute(md, key, data);
}

// Only the HMAC family is keyed with the secret; anything else could let a forged token through.
const EVP_MD* HmacDigest(const json::value* alg) {
    // The names are compared case-sensitively, so "hs256" gets a null digest just as "none" or an
    // absent alg does.
    if (alg == nullptr || !alg->is_string()) return nullptr;
    const json::string& name = alg->get_string();
    if (name == "HS256") return EVP_sha256();
    if (name == "HS384") return EVP_sha384();
    if (name == "HS512") return EVP_sha512();
    return nullptr;
}

std::string AlgText(const json::value* alg) {
    if (alg == nullptr) return "null";
    if (alg->is_string()) return std::string(alg->get_string());
    return json::serialize(*alg);
}

// A NumericDate in microseconds, rounded up (so "now >= t" and "now < t" stay exact for whole microseconds)
// and saturated; nullopt when the value is not a number.
std::optional<std::int64_t> NumericDateMicros(const json::value& v) {
    constexpr std::int64_t kPerSecond = 1'000'000;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (v.is_int64()) {
        std::int64_t s = v.get_int64();
        // Comparing with the divided limit keeps the product from overflowing: 9223372036854
        // seconds still multiplies exactly, 9223372036855 saturates.
        if (s > kMax / kPerSecond) return kMax;
        if (s < kMin / kPerSecond) return kMin;
        return s * kPerSecond;
    }
    if (v.is_uint64()) {
        std::uint64_t s = v.get_uint64();
        if (s > static_cast<std::uint64_t>(kMax / kPerSecond)) return kMax;
        return static_cast<std::int64_t>(s) * kPerSecond;
    }
    if (v.is_double()) {
        // A bound of 1.5 microseconds becomes 2; for a whole-microsecond now, now >= 2 and now >=
        // 1.5 agree.
        double us = std::ceil(v.get_double() * 1e6);
        if (std::isnan(us)) return std::nullopt;
        // As a double this literal is 2^63, one above kMax, so >= also catches the first value the
        // cast could not represent.
        if (us >= 9223372036854775807.0) return kMax;
        if (us <= -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(us);
    }
    return std::nullopt;
}

// Absent or null: no bound. Otherwise the bound, or an error for a non-number.
std::optional<std::optional<std::int64_t>> TimeClaim(const json::object& claims, std::string_view key) {
    const json::value* v = claims.if_contains(key);
    // Two levels of optional: an empty inner one means no bound, an empty outer one means the
    // claim has the wrong type.
    if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
    auto micros = NumericDateMicros(*v);
    if (!micros) return std::nullopt;
    return micros;
}

// Sets base64_ok before the JSON step so the caller can name the stage that failed. Valid JSON
// that is not an object, such as an array, fails with base64_ok true.
std::optional<json::object> DecodeObject(std::string_view segment, bool& base64_ok) {
    auto text = Base64UrlDecode(segment);
    base64_ok = text.has_value();
    if (!text) return std::nullopt;
    auto value = ParseJson(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->as_object());
}

}  // namespace

std::string Base64UrlEncode(std::string_view data) {
    std::string out;
    out.reserve((data.size() * 4 + 2) / 3);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[k])); };
    for (; i + 3 <= data.size(); i += 3) {
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
        out += kAlphabet[n & 63];
    }
    std::size_t rest = data.size() - i;
    if (rest == 1) {
        std::uint32_t n = byte(i) << 16;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
    } else if (rest == 2) {
        // Two leftover bytes need three characters, the last padded with two zero bits: "Ma"
        // becomes "TWE".
        std::uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
        out += kAlphabet[n >> 18 & 63];
        out += kAlphabet[n >> 12 & 63];
        out += kAlphabet[n >> 6 & 63];
    }
    return out;
}

std::optional<std::string> Base64UrlDecode(std::string_view text) {
    // A lone character after the groups of four carries six bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        std::int8_t d = kDecodeTable[static_cast<unsigned char>(c)];
        if (d < 0) return std::nullopt;
        // At most 12 bits are pending here, so the mask drops only bits already written. For
        // "TWE", 19 and 22 make 12 bits: 'M' goes out and 4 stay; the next 6 make 10 and give 'a'.
        acc = (acc << 6 | static_cast<std::uint32_t>(d)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    return out;
}

Result<std::string> SignHS256(const json::object& claims, std::string_view secret) {
    if (secret.empty()) return Fail(std::string(token_error::kEmptyKey));
    std::string token = Base64UrlEncode(kHeaderJson);
    token += '.';
    token += Base64UrlEncode(EncodeJson(claims));
    // The MAC covers the encoded text including its dot, the same span VerifyToken takes as
    // signing_input.
    auto signature = Hmac(EVP_sha256(), secret, token);
    if (!signature) return Fail(std::string(token_error::kSignFailed));
    token += '.';
    token += Base64UrlEncode(*signature);
    return token;
}

Result<json::object> VerifyToken(std::string_view token, std::string_view secret, Time now) {
    std::size_t first = token.find('.');
    // Without a first dot, second is npos as well, so one test below covers both missing dots.
    std::size_t second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) {
        return Malformed(token_error::kSegmentCount);
    }
    std::string_view signing_input = token.substr(0, second);

    bool base64_ok = false;
    auto header = DecodeObject(token.substr(0, first), base64_ok);
    if (!header) return Malformed(base64_ok ? token_error::kHeaderJson : token_error::kHeaderBase64);
    // The claims are parsed ahead of the signature check but are returned only after it passes.
    auto claims = DecodeObject(token.substr(first + 1, second - first - 1), base64_ok);
    if (!claims) return Malformed(base64_ok ? token_error::kClaimsJson : token_error::kClaimsBase64);

    const json::value* alg = header->if_contains("alg");
    const EVP_MD* md = HmacDigest(alg);
    if (md == nullptr) return Refuse(std::string(token_error::kUnexpectedMethod) + AlgText(alg));
    if (secret.empty()) return Refuse(std::string(token_error::kEmptyKey));

    auto signature = Base64UrlDecode(token.substr(second + 1));
    if (!signature) return Malformed(token_error::kSignatureBase64);
    auto expected = Hmac(md, secret, signing_input);
    // CRYPTO_memcmp reads the same number of bytes from both buffers, so the sizes must match
    // first. Its running time does not reveal where they differ. A failed MAC computation is also
    // refused here.
    if (!expected || expected->size() != signature->size() ||
        CRYPTO_memcmp(expected->data(), signature->data(), expected->size()) != 0) {
        return Refuse(std::string(token_error::kSignatureInvalid));
    }

    // The raw count is compared with microsecond bounds, so Time must tick in microseconds.
    const std::int64_t now_us = now.time_since_epoch().count();
    auto exp = TimeClaim(*claims, "exp");
    if (!exp) return Refuse(std::string(token_error::kBadExp));
    auto nbf = TimeClaim(*claims, "nbf");
    if (!nbf) return Refuse(std::string(token_error::kBadNbf));
    // At exactly exp the token is already expired, while at exactly nbf it is already valid.
    if (*exp && now_us >= **exp) return Refuse(std::string(token_error::kExpired));
    if (*nbf && now_us < **nbf) return Refuse(std::string(token_error::kNotValidYet));
    return std::move(*claims);
}

std::optional<std::string_view> BearerToken(std::string_view header) {
    std::size_t space = header.find(' ');
    // The scheme is matched case-sensitively. A second space would land in the token and is
    // refused below; the result is a view into header.
    if (space == std::string_view::npos || header.substr(0, space) != "Bearer") return std::nullopt;
    std::string_view token = header.substr(space + 1);
    if (token.empty() || token.find(' ') != std::string_view::npos) return std::nullopt;
    return token;
}

}  // namespace kelvora
