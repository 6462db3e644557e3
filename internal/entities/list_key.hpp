#pragma once

#include <cstdint>
#include <optional>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// A place in a newest-first list (created_at descending, id breaking ties): the record a page ended with.
struct ListKey {
    std::optional<Time> CreatedAt;  // a record without it sorts before every dated one
    Uuid ID{};
};

// How a list read pages: by offset, or by key after a record (none: from the start). By key, the read
// reports the key of the page's last record when more follow.
struct ListPaging {
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
    bool ByKey = false;
    std::optional<ListKey> After;
};

}  // namespace kelvora
