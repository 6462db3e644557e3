#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// API records of the full-text search over both registers.
namespace kelvora {

// Built by the handler from the query string; Kind is "incoming", "outgoing" or "all".
struct SearchRequest {
    std::string Query;
    std::string Kind = "all";
    std::optional<std::string> Status;
    std::optional<Time> From;  // the letter's date, inclusive
    std::optional<Time> To;
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
};

struct SearchHitResponse {
    std::string Kind;
    Uuid ID{};
    std::optional<std::string> LetterNumber;  // null while an outgoing letter is a draft
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;  // null when the letter has none
    double Rank = 0;
    std::string SubjectHighlight;  // HTML-escaped, matches inside <mark>...</mark>
    struct Attachment {
        Uuid ID{};
        std::string FileName;
        std::string Snippet;  // escaped and marked as SubjectHighlight
    };
    std::optional<Attachment> AttachmentHighlight;  // null when no attachment's text matches

    json::value ToJson() const;
};

struct SearchResponse {
    std::vector<SearchHitResponse> Results;
    PaginationResponse Pagination;

    json::value ToJson() const;
};

// A probable duplicate: reasons among "same_reference" and "similar_subject"; similarity of the subjects.
struct SimilarLetterResponse {
    Uuid ID{};
    std::optional<std::string> LetterNumber;
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;
    std::vector<std::string> Reasons;
    double Similarity = 0;

    json::value ToJson() const;
};

struct SimilarLettersResponse {
    std::vector<SimilarLetterResponse> Letters;

    json::value ToJson() const;
};

// An attachment's text: status "pending", "done", "failed" or "external"; reason set when failed or
// external; sha256 of the file's bytes once read; text when done.
struct AttachmentTextResponse {
    Uuid AttachmentID{};
    std::string FileName;
    std::string Status;
    std::optional<std::string> Reason;
    std::optional<std::string> Sha256;
    std::optional<std::string> Text;
    std::optional<Time> ExtractedAt;

    json::value ToJson() const;
};

}  // namespace kelvora
