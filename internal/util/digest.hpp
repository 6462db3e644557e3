#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kelvora {

// A SHA-256 value.
using Digest = std::array<unsigned char, 32>;

// Lower-case hex of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

Digest Sha256(std::string_view data);
// 64 lower-case hex digits.
std::string DigestHex(const Digest& d);
// The inverse of DigestHex (either case); nullopt for anything but 64 hex digits.
std::optional<Digest> ParseDigestHex(std::string_view hex);

// Lower-case hex of `bytes` random bytes from the system's secure generator.
Result<std::string> RandomHex(std::size_t bytes);

}  // namespace kelvora
