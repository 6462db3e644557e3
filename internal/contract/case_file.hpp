#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/contract/response.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

// API records of case files: dossiers holding letters of both registers.
namespace kelvora {

struct CreateCaseFileRequest {
    std::string Code;
    std::string Title;
    std::optional<std::string> Description;
    std::optional<Uuid> DepartmentID;

    void Decode(JsonFields& f);
};

// Every key optional: absent or null leaves the column.
struct UpdateCaseFileRequest {
    std::optional<std::string> Title;
    std::optional<std::string> Description;

    void Decode(JsonFields& f);
};

struct AddCaseFileLetterRequest {
    std::string Kind;
    Uuid LetterID{};

    void Decode(JsonFields& f);
};

// Built by the handler from the query string; the status is "open", "closed" or none for all.
struct ListCaseFilesRequest {
    std::int64_t Page = 1;
    std::int64_t Limit = 10;
    std::optional<std::string> Status;
    std::optional<std::string> Query;
};

struct CaseFileResponse {
    Uuid ID{};
    std::string Code;
    std::string Title;
    std::optional<std::string> Description;  // omitted when absent
    std::optional<Uuid> DepartmentID;        // omitted when absent
    std::string Status;
    Uuid CreatedBy{};
    Time CreatedAt = kZeroTime;
    Time UpdatedAt = kZeroTime;
    std::optional<Time> ClosedAt;  // omitted while open
    std::int64_t LetterCount = 0;

    json::value ToJson() const;
};

struct ListCaseFilesResponse {
    std::vector<CaseFileResponse> CaseFiles;
    PaginationResponse Pagination;

    json::value ToJson() const;
};

// The case files holding one letter.
struct CaseFilesOfLetterResponse {
    std::vector<CaseFileResponse> CaseFiles;

    json::value ToJson() const;
};

// A letter of either register in a case file.
// {"id", "letter_number", "subject", "status", "date"}: a letter of either register where a list names it.
json::object LetterBriefJson(const Uuid& id, const std::optional<std::string>& letter_number,
                             const std::string& subject, const std::string& status, const std::optional<Time>& date);

struct CaseFileLetterResponse {
    std::string Kind;
    Uuid ID{};
    std::optional<std::string> LetterNumber;  // null for an outgoing draft
    std::string Subject;
    std::string Status;
    std::optional<Time> Date;

    json::value ToJson() const;
};

struct ListCaseFileLettersResponse {
    std::vector<CaseFileLetterResponse> Letters;

    json::value ToJson() const;
};

}  // namespace kelvora
