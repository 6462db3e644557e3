/*
 * Hashes the input in one call through OpenSSL's EVP interface, then spells each digest byte as
 * two hex digits, high half first, so 0xa7 becomes "a7".
 */
#include "internal/util/digest.hpp"

#include <openssl/evp.h>

namespace kelvora {

std::string Sha256Hex(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

}  // namespace kelvora
