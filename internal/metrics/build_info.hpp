#pragma once

#include <string_view>

namespace kelvora {

// Filled in by the build (a generated source): the release and the commit it was built from.
extern const std::string_view kBuildVersion;
extern const std::string_view kBuildCommit;  // "unknown" outside a git checkout

}  // namespace kelvora
