#include "internal/util/password.hpp"

#include <crypt.h>
#include <openssl/crypto.h>

#include <memory>

#include "internal/util/blocking.hpp"

namespace kelvora {
namespace {

constexpr const char* kHashPrefix = "$2b$";
constexpr std::string_view kDummyHash = "$2b$10$.o2AZrHWObiw1.zMKXABx.w6zjWqozAI7X3ZuWRZBy4ZA6v54WEBa";

// crypt_data holds key material; wipe it before it goes back to the heap.
struct CryptData {
    crypt_data data{};
    ~CryptData() { OPENSSL_cleanse(&data, sizeof data); }
};

bool IsBcryptHash(std::string_view hash) {
    return hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
}

// crypt() reads C strings, so an embedded NUL would silently cut the password.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
    if (password.size() > kMaxPasswordBytes) return Fail("bcrypt: password length exceeds 72 bytes");
    if (HasNul(password)) return Fail("bcrypt: password contains a NUL byte");

    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    // Null random bytes: libxcrypt draws them from the operating system.
    if (crypt_gensalt_rn(kHashPrefix, kPasswordHashCost, nullptr, 0, setting, sizeof setting) == nullptr ||
        setting[0] == '*') {
        return Fail("bcrypt: could not generate a salt");
    }
    blocking::AssertMayBlock("password hashing");
    auto state = std::make_unique<CryptData>();
    const std::string phrase(password);
    const char* hash = crypt_rn(phrase.c_str(), setting, &state->data, sizeof state->data);
    if (hash == nullptr || hash[0] == '*') return Fail("bcrypt: hashing failed");
    return std::string(hash);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
    // Longer passwords would match after truncation, so they never match.
    if (password.size() > kMaxPasswordBytes || HasNul(password)) return false;
    if (!IsBcryptHash(hash) || HasNul(hash)) return false;

    blocking::AssertMayBlock("password hashing");
    auto state = std::make_unique<CryptData>();
    const std::string phrase(password);
    const std::string setting(hash);
    const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), &state->data, sizeof state->data);
    if (computed == nullptr || computed[0] == '*') return false;
    const std::string_view result(computed);
    return result.size() == hash.size() && CRYPTO_memcmp(result.data(), hash.data(), hash.size()) == 0;
}

std::string_view DummyPasswordHash() { return kDummyHash; }

}  // namespace kelvora
