#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/util/error.hpp"

namespace kelvora {

// bcrypt reads at most this many bytes of a password.
inline constexpr std::size_t kMaxPasswordBytes = 72;
inline constexpr unsigned long kPasswordHashCost = 10;

// A "$2b$10$..." bcrypt hash of the password; fails for passwords bcrypt cannot take whole.
Result<std::string> HashPassword(std::string_view password);

// True when the password matches a $2a$, $2b$ or $2y$ hash of any cost; false for anything unreadable.
bool CheckPassword(std::string_view hash, std::string_view password);

// A cost-10 hash no password is known for: checking it when a user is unknown costs what a real check costs.
std::string_view DummyPasswordHash();

}  // namespace kelvora
