/*
 * Encrypts and authenticates strings with AES-256-GCM, and computes HMAC-SHA256 both for deriving
 * keys and for hex digests. Seal packs nonce, ciphertext and tag into one buffer and Open takes
 * the same layout apart, so sizes and order must change in both together.
 */
#include "internal/util/secret_box.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <vector>

#include "internal/util/hex.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kVersion = "v1:";
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;
// Sealing an empty text gives exactly these 28 bytes, which makes them the least Open accepts.
constexpr std::size_t kOverheadBytes = std::size_t{kNonceBytes} + std::size_t{kTagBytes};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The digest is 32 bytes, the size of an AES-256 key, so Derive can use it as one directly.
std::array<unsigned char, 32> Hmac(std::string_view key, std::string_view data) {
    std::array<unsigned char, 32> out{};
    unsigned int len = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out.data(), &len);
    return out;
}

}  // namespace

SecretBox SecretBox::Derive(std::string_view secret, std::string_view label) { return SecretBox(Hmac(secret, label)); }

Result<std::string> SecretBox::Seal(std::string_view plaintext) const {
    // GCM ciphertext is as long as its plaintext: 5 bytes give 12 + 5 + 16 = 33, or 66 hex digits
    // after the prefix.
    std::vector<unsigned char> out(kNonceBytes + plaintext.size() + kTagBytes);
    // Each call needs a new nonce, because repeating one under the same key breaks GCM.
    if (RAND_bytes(out.data(), kNonceBytes) != 1) return Fail(Error::Internal("no random bytes"));
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // The nonce length is not set because 12 is the GCM default. The tag exists only once
    // EncryptFinal has run.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), out.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data() + kNonceBytes, &len,
                          reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceBytes + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + kNonceBytes + plaintext.size()) !=
            1) {
        return Fail(Error::Internal("cannot seal secret"));
    }
    return std::string(kVersion) + HexEncode(std::string_view(reinterpret_cast<const char*>(out.data()), out.size()));
}

Result<std::string> SecretBox::Open(std::string_view sealed) const {
    if (!sealed.starts_with(kVersion)) return Fail(Error::Internal("cannot open secret"));
    auto bytes = HexDecode(sealed.substr(kVersion.size()));
    // A shorter input would make the body length below negative.
    if (!bytes || bytes->size() < kOverheadBytes) {
        return Fail(Error::Internal("cannot open secret"));
    }
    const auto* in = reinterpret_cast<const unsigned char*>(bytes->data());
    const int body = static_cast<int>(bytes->size()) - kNonceBytes - kTagBytes;
    std::string plain(static_cast<std::size_t>(body), '\0');
    std::array<unsigned char, kTagBytes> tag{};
    std::copy(in + kNonceBytes + body, in + kNonceBytes + body + kTagBytes, tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int len = 0;
    // DecryptUpdate writes plaintext before anything is verified. Only DecryptFinal checks the
    // tag, so the tag must be set before it and the text returned after it succeeds.
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len, in + kNonceBytes, body) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
        return Fail(Error::Internal("cannot open secret"));
    }
    return plain;
}

std::string HmacSha256Hex(std::string_view key, std::string_view data) {
    auto mac = Hmac(key, data);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

}  // namespace kelvora
