#pragma once

#include <string>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A row of `departments`. `code` may be NULL in the table and reads back as the empty text.
struct Department {
    Uuid ID{};
    std::string Name;
    std::string Code;
    std::string Path;
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
};

}  // namespace kelvora
