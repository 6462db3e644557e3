/*
 * Checks the making and verifying of HMAC-signed tokens, base64url coding, and the reading of a
 * bearer header, against values worked out apart from the code under test. Good tokens come from
 * SignHS256 over one fixed set of claims; Forge builds those it would not write, with OpenSSL
 * called directly. VerifyToken is handed the current time, so each expiry case is exact and no
 * test depends on the clock. The tables pin the error text word for word, so rewording a message
 * in the implementation breaks them.
 */
#include "internal/util/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvora {
namespace {

using std::chrono::seconds;

constexpr std::string_view kSecret = "test-secret";
constexpr std::int64_t kIssued = 1'700'000'000;
// One day of validity: 1700000000 + 86400 = 1700086400. The expected claims text in the signing
// test and the "exp as text" row spell these numbers out, so they must change together.
constexpr std::int64_t kExpiry = kIssued + 86400;
constexpr std::string_view kHs256Header = R"({"alg":"HS256","typ":"JWT"})";

// Whole seconds only; rows that need a finer moment add or subtract microseconds from the result.
Time At(std::int64_t unix_seconds) { return Time(seconds(unix_seconds)); }

// Returns the raw digest bytes, not hex, ready to be base64url encoded or compared with a decoded
// signature.
std::string Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC writes the real digest size to len: 32 bytes for SHA-256, 48 for SHA-384 and 64 for
    // SHA-512, which all fit in EVP_MAX_MD_SIZE.
    HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         out, &len);
    // The explicit length matters because a digest may contain zero bytes, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<char*>(out), len);
}

// A token built independently of SignHS256, for headers and algorithms it never writes.
std::string Forge(std::string_view header, std::string_view claims, const EVP_MD* md = EVP_sha256(),
                  std::string_view key = kSecret) {
    // The signature covers the two encoded segments and the dot between them, not the JSON text,
    // so the encoding has to come first.
    std::string input = Base64UrlEncode(header) + "." + Base64UrlEncode(claims);
    return input + "." + Base64UrlEncode(Hmac(md, key, input));
}

// Claims as ready JSON text for Forge, valid over the same period as Claims() but without iat,
// email or roles.
std::string StdClaims() {
    return R"({"user_id":"u1","nbf":)" + std::to_string(kIssued) + R"(,"exp":)" + std::to_string(kExpiry) + "}";
}

// The order of insertion is part of the test data: the signing test expects the JSON members in
// exactly this order. The & in the email is there to show that it is escaped in the payload.
json::object Claims() {
    json::object c;
    c["user_id"] = "u1";
    c["email"] = "a&b@example.com";
    c["roles"] = json::array{"admin"};
    c["exp"] = kExpiry;
    c["nbf"] = kIssued;
    c["iat"] = kIssued;
    return c;
}

// Signs anew on each call. Rows that call it twice, once for the text and once for a length or
// position, rely on equal claims and an equal secret giving an equal token.
std::string Signed() { return SignHS256(Claims(), kSecret).value(); }

// Splits at every dot and keeps empty pieces, so "a.b." gives "a", "b" and "", and an empty token
// gives one empty piece.
std::vector<std::string> Segments(const std::string& token) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t dot; (dot = token.find('.', start)) != std::string::npos; start = dot + 1) {
        out.push_back(token.substr(start, dot - start));
    }
    // What follows the last dot is added even when empty; without this the signature segment would
    // be lost.
    out.push_back(token.substr(start));
    return out;
}

TEST(Base64UrlTest, EncodesUnpaddedUrlAlphabet) {
    struct Case {
        std::string in, out;
    };
    // Lengths 0 to 6 cover the three possible remainders modulo 3. The bytes fb ff split into the
    // six-bit values 62, 63 and 60, giving "-_8", which shows both characters that differ from
    // plain base64. The last input needs its explicit length, since it starts with a zero byte.
    const std::vector<Case> cases = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {std::string("\0\x3f", 2), "AD8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64UrlEncode(c.in), c.out) << c.out;
        EXPECT_EQ(Base64UrlDecode(c.out), c.in) << c.out;
    }
}

TEST(Base64UrlTest, DecodeRefusesWhatIsNotUnpaddedBase64Url) {
    // Covers padding, the plain base64 characters + and /, white space, a dot and non-ASCII bytes.
    // "Z" and "Zm9vY" use valid characters but leave a single one over, and its six bits cannot
    // make a byte.
    for (std::string_view bad :
         {"Zg==", "Zm8=", "Z", "Zm9vY", "+_8", "-/8", "Zm 9v", "Zm9v\n", "Zm9v.", "Zm\xc3\xa9"}) {
        EXPECT_FALSE(Base64UrlDecode(bad).has_value()) << bad;
    }
    // Unused low bits are not inspected, as common decoders do not inspect them.
    EXPECT_EQ(Base64UrlDecode("Zh"), "f");
}

TEST(SignHS256Test, WritesFixedHeaderAndClaimsInMemberOrder) {
    auto parts = Segments(Signed());
    // Stops the test here on a wrong count, because the lines below index all three parts.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(Base64UrlDecode(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    EXPECT_EQ(Base64UrlDecode(parts[1]),
              R"({"user_id":"u1","email":"a\u0026b@example.com","roles":["admin"],"exp":1700086400,)"
              R"("nbf":1700000000,"iat":1700000000})");
    EXPECT_EQ(Base64UrlDecode(parts[2]), Hmac(EVP_sha256(), kSecret, parts[0] + "." + parts[1]));
}

TEST(SignHS256Test, RefusesEmptySecret) { EXPECT_FALSE(SignHS256(Claims(), "").has_value()); }

// Keeps the old signature, so a replaced header or claims segment no longer matches it. The token
// must have at least three segments and index must be below 3; later segments are dropped.
std::string ReplaceSegment(std::string token, std::size_t index, const std::string& segment) {
    auto parts = Segments(token);
    parts[index] = segment;
    return parts[0] + "." + parts[1] + "." + parts[2];
}

// Changes the first character because its six bits all belong to the first signature byte. A
// 32-byte signature takes 43 characters, and the last holds two unused bits that the decoder
// ignores, so a change there could decode to the same bytes.
std::string FlipFirstSignatureChar(std::string token) {
    std::size_t pos = token.rfind('.') + 1;
    // A is replaced by B and anything else by A, so the character always changes.
    token[pos] = token[pos] == 'A' ? 'B' : 'A';
    return token;
}

struct VerifyCase {
    std::string name;
    // A function rather than a string, so the token is built while its own row runs, under that
    // row's trace.
    std::function<std::string()> token;
    Time now;
    std::optional<std::string> error;  // nullopt: accepted
    // Last and with a default, so that only rows about the secret need to give one.
    std::string secret = std::string(kSecret);
};

// The accepted period includes nbf and excludes exp: 1700000000 passes, 1700086400 is expired, and
// one microsecond earlier still passes. Fractions count too, so an exp of 1700000000.5 holds at
// 499999 microseconds past the second and is over at 500000. Extreme numbers must not wrap round:
// 18446744073709551615 as exp stays in the future.
TEST(VerifyTokenTest, Table) {
    // Rows are built to fail for one reason. The truncated signature loses 4 of 43 characters, and
    // the 39 left still decode, to 29 bytes, so the mismatch is what gets reported. The tampered
    // header still names HS256 and fails only because its text is signed. An alg that is missing
    // or not a string appears in the message as its JSON value, null or 256.
    const std::vector<VerifyCase> cases = {
        {"round trip", Signed, At(kIssued + 60), std::nullopt},
        {"at nbf", Signed, At(kIssued), std::nullopt},
        {"one second before exp", Signed, At(kExpiry - 1), std::nullopt},
        {"one microsecond before exp", Signed, At(kExpiry) - std::chrono::microseconds(1), std::nullopt},
        {"at exp", Signed, At(kExpiry), "token is expired"},
        {"after exp", Signed, At(kExpiry + 1), "token is expired"},
        {"before nbf", Signed, At(kIssued - 1), "token is not valid yet"},
        {"wrong secret", Signed, At(kIssued + 60), "signature is invalid", "other-secret"},
        {"empty secret", Signed, At(kIssued + 60), "signing key is empty", ""},
        {"HS384", [] { return Forge(R"({"alg":"HS384","typ":"JWT"})", StdClaims(), EVP_sha384()); }, At(kIssued + 60),
         std::nullopt},
        {"HS512", [] { return Forge(R"({"alg":"HS512"})", StdClaims(), EVP_sha512()); }, At(kIssued + 60),
         std::nullopt},
        {"HS512 header, HS256 signature", [] { return Forge(R"({"alg":"HS512"})", StdClaims(), EVP_sha256()); },
         At(kIssued + 60), "signature is invalid"},
        {"HS512 wrong secret", [] { return Forge(R"({"alg":"HS512"})", StdClaims(), EVP_sha512(), "x"); },
         At(kIssued + 60), "signature is invalid"},
        {"alg none, empty signature",
         [] { return Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." + Base64UrlEncode(StdClaims()) + "."; },
         At(kIssued + 60), "unexpected signing method: none"},
        {"alg none, HMAC signature", [] { return Forge(R"({"alg":"none"})", StdClaims()); }, At(kIssued + 60),
         "unexpected signing method: none"},
        {"RS256", [] { return Forge(R"({"alg":"RS256","typ":"JWT"})", StdClaims()); }, At(kIssued + 60),
         "unexpected signing method: RS256"},
        {"alg lower case", [] { return Forge(R"({"alg":"hs256"})", StdClaims()); }, At(kIssued + 60),
         "unexpected signing method: hs256"},
        {"alg missing", [] { return Forge(R"({"typ":"JWT"})", StdClaims()); }, At(kIssued + 60),
         "unexpected signing method: null"},
        {"alg a number", [] { return Forge(R"({"alg":256})", StdClaims()); }, At(kIssued + 60),
         "unexpected signing method: 256"},
        {"tampered claims", [] { return ReplaceSegment(Signed(), 1, Base64UrlEncode(R"({"user_id":"u2"})")); },
         At(kIssued + 60), "signature is invalid"},
        {"tampered header", [] { return ReplaceSegment(Signed(), 0, Base64UrlEncode(R"({"alg":"HS256"})")); },
         At(kIssued + 60), "signature is invalid"},
        {"tampered signature", [] { return FlipFirstSignatureChar(Signed()); }, At(kIssued + 60),
         "signature is invalid"},
        {"truncated signature", [] { return Signed().substr(0, Signed().size() - 4); }, At(kIssued + 60),
         "signature is invalid"},
        {"empty", [] { return std::string(); }, At(kIssued),
         "token is malformed: token contains an invalid number of segments"},
        {"two segments", [] { return Signed().substr(0, Signed().rfind('.')); }, At(kIssued),
         "token is malformed: token contains an invalid number of segments"},
        {"four segments", [] { return Signed() + ".x"; }, At(kIssued),
         "token is malformed: token contains an invalid number of segments"},
        {"header not base64", [] { return ReplaceSegment(Signed(), 0, "e30="); }, At(kIssued),
         "token is malformed: could not base64 decode header"},
        {"header not JSON", [] { return ReplaceSegment(Signed(), 0, Base64UrlEncode("{alg")); }, At(kIssued),
         "token is malformed: could not JSON decode header"},
        {"header not an object", [] { return Forge(R"(["HS256"])", StdClaims()); }, At(kIssued),
         "token is malformed: could not JSON decode header"},
        {"claims not base64", [] { return ReplaceSegment(Signed(), 1, "eyJ*"); }, At(kIssued),
         "token is malformed: could not base64 decode claims"},
        {"claims not an object", [] { return Forge(kHs256Header, "[1]"); }, At(kIssued),
         "token is malformed: could not JSON decode claims"},
        {"signature not base64", [] { return ReplaceSegment(Signed(), 2, "a+b"); }, At(kIssued),
         "token is malformed: could not base64 decode signature"},
        {"no time claims", [] { return Forge(kHs256Header, R"({"user_id":"u1"})"); }, At(kIssued), std::nullopt},
        {"null exp", [] { return Forge(kHs256Header, R"({"exp":null})"); }, At(kIssued), std::nullopt},
        {"exp as text", [] { return Forge(kHs256Header, R"({"exp":"1700086400"})"); }, At(kIssued),
         "token has invalid claims: exp is not a number"},
        {"nbf as bool", [] { return Forge(kHs256Header, R"({"nbf":true})"); }, At(kIssued),
         "token has invalid claims: nbf is not a number"},
        {"fractional exp, just before", [] { return Forge(kHs256Header, R"({"exp":1700000000.5})"); },
         At(kIssued) + std::chrono::microseconds(499999), std::nullopt},
        {"fractional exp, reached", [] { return Forge(kHs256Header, R"({"exp":1700000000.5})"); },
         At(kIssued) + std::chrono::microseconds(500000), "token is expired"},
        {"huge exp", [] { return Forge(kHs256Header, R"({"exp":18446744073709551615})"); }, At(kIssued), std::nullopt},
        {"huge negative nbf", [] { return Forge(kHs256Header, R"({"nbf":-9223372036854775808})"); }, At(kIssued),
         std::nullopt},
        {"exponent exp in the past", [] { return Forge(kHs256Header, R"({"exp":1e9})"); }, At(kIssued),
         "token is expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = VerifyToken(c.token(), c.secret, c.now);
        if (!c.error) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on an accepted token.
            EXPECT_TRUE(result.has_value()) << result.error().message();
        } else {
            // Must hold before error() is read below.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message(), *c.error);
            // Each refused row expects this kind, even the one with an empty signing key.
            EXPECT_EQ(result.error().kind(), ErrorKind::kUnauthorized);
        }
    }
}

TEST(VerifyTokenTest, ReturnsClaimsInOrder) {
    auto claims = VerifyToken(Signed(), kSecret, At(kIssued + 60));
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    EXPECT_EQ(*claims, Claims());
    // The keys are listed separately so that their order is pinned whatever object equality makes
    // of it.
    std::vector<std::string> keys;
    for (const auto& member : *claims) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "roles", "exp", "nbf", "iat"}));
}

TEST(BearerTokenTest, Table) {
    struct Case {
        std::string_view header;
        std::optional<std::string_view> token;
    };
    // Accepted is exactly "Bearer", one space and a non-empty token without spaces. The scheme is
    // matched by case, and nothing is trimmed at either end.
    const std::vector<Case> cases = {
        {"Bearer abc.def.ghi", "abc.def.ghi"},
        {"Bearer x", "x"},
        {"Bearer", std::nullopt},
        {"Bearer ", std::nullopt},
        {"bearer x", std::nullopt},
        {"BEARER x", std::nullopt},
        {"Bearer x y", std::nullopt},
        {"Bearer  x", std::nullopt},
        {"Bearer x ", std::nullopt},
        {" Bearer x", std::nullopt},
        {"Bearer\tx", std::nullopt},
        {"Basic x", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The quotes in the message make leading and trailing spaces visible.
        EXPECT_EQ(BearerToken(c.header), c.token) << '"' << c.header << '"';
    }
}

}  // namespace
}  // namespace kelvora
