#pragma once

#include <string_view>

namespace kelvora {

// Standard reason phrase of a status; empty for a code without one.
std::string_view StatusText(int status);

}  // namespace kelvora
