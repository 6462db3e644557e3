#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kelvora {

// Secrets that the service must read back (a webhook's signing secret) are kept sealed with AES-256-GCM
// under a key of the configuration, so the database alone does not give them away.
class SecretBox {
public:
    using Key = std::array<unsigned char, 32>;

    explicit SecretBox(const Key& key) : key_(key) {}
    // The key as HMAC-SHA256 of a label under a configured secret, so one configured secret gives
    // independent keys for independent uses.
    static SecretBox Derive(std::string_view secret, std::string_view label);

    // "v1:" and the hex of a random nonce, the ciphertext and the tag.
    Result<std::string> Seal(std::string_view plaintext) const;
    // The plaintext of Seal's output; fails on any change to it or under another key.
    Result<std::string> Open(std::string_view sealed) const;

private:
    Key key_;
};

// HMAC-SHA256 of `data` under `key`, as lower-case hex.
std::string HmacSha256Hex(std::string_view key, std::string_view data);

}  // namespace kelvora
