#pragma once

#include <optional>
#include <string>

#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// Rows read from the search documents (table letter_search_documents) joined to their letters.
namespace kelvora {

// One match: the letter's own columns, its rank, and the subject with the matched words between the
// markers kHighlightStart and kHighlightStop (characters that are removed from the subject first).
struct SearchHit {
    std::string Kind;
    Uuid ID{};
    std::optional<std::string> LetterNumber;
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;
    double Rank = 0;
    std::string SubjectMarked;
};

inline constexpr char kHighlightStart = '\x01';
inline constexpr char kHighlightStop = '\x02';

}  // namespace kelvora
