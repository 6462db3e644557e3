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
    // The attachment whose text matches best, if one does, and a passage of it marked the same way.
    std::optional<Uuid> AttachmentID;
    std::optional<std::string> AttachmentFileName;
    std::optional<std::string> AttachmentMarked;
};

// What a probable duplicate is looked for by: a registered letter's columns or a registration's body.
struct SimilarProbe {
    std::optional<Uuid> ExcludeID;  // the letter itself
    std::optional<Uuid> SenderInstitutionID;
    std::optional<std::string> ReferenceNumber;
    std::string Subject;
    std::optional<Time> ReceivedDate;
};

// A live incoming letter that is probably the same letter, and why.
struct SimilarLetter {
    Uuid ID{};
    std::optional<std::string> LetterNumber;
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;
    bool SameReference = false;   // same sender institution and reference number
    bool SameAttachment = false;  // an attachment with the same SHA-256 as one of the letter's own
    bool SimilarSubject = false;  // subject similar enough, received within the window
    double Similarity = 0;        // of the subjects, 0 to 1
};

inline constexpr char kHighlightStart = '\x01';
inline constexpr char kHighlightStop = '\x02';

}  // namespace kelvora
