/*
 * Hashes with OpenSSL's one-shot digest call and uses HexEncode and HexDecode to go between raw
 * bytes and text; random bytes take the same way to hex. The functions share no state.
 */
#include "internal/util/digest.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "internal/util/hex.hpp"

namespace kelvora {

std::string Sha256Hex(std::string_view data) { return DigestHex(Sha256(data)); }

Digest Sha256(std::string_view data) {
    Digest out{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
    return out;
}

std::string DigestHex(const Digest& d) {
    return HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::optional<Digest> ParseDigestHex(std::string_view hex) {
    Digest out{};
    // 32 bytes need 64 digits; checked first, because the copy below relies on the decoded bytes
    // filling out exactly.
    if (hex.size() != out.size() * 2) return std::nullopt;
    auto bytes = HexDecode(hex);
    if (!bytes) return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

Result<std::string> RandomHex(std::size_t bytes) {
    std::vector<unsigned char> buf(bytes);
    // On failure the buffer is dropped, so a caller gets an error and no partly filled text.
    if (RAND_bytes(buf.data(), static_cast<int>(buf.size())) != 1) return Fail(Error::Internal("no random bytes"));
    return HexEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
}

}  // namespace kelvora
