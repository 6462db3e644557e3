#pragma once

#include <string>
#include <string_view>

namespace kelvora {

// Lower-case hex of the SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace kelvora
