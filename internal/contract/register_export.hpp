#pragma once

#include <cstdint>
#include <optional>

#include "internal/contract/letter.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

enum class ExportFormat { kCsv, kPdf };

// An export of a register: the list's filters (paging aside) and the period of registration [From, To).
struct ExportIncomingLettersRequest {
    ExportFormat Format = ExportFormat::kCsv;
    std::optional<Time> From;
    std::optional<Time> To;
    ListIncomingLettersRequest Filter;
};

struct ExportOutgoingLettersRequest {
    ExportFormat Format = ExportFormat::kCsv;
    std::optional<Time> From;
    std::optional<Time> To;
    ListOutgoingLettersRequest Filter;
};

// How an export ended: the rows it wrote, and whether the document was whole (false: the reader went away).
struct ExportOutcome {
    std::int64_t Rows = 0;
    bool Complete = false;
};

}  // namespace kelvora
