/*
 * Reads case-file request bodies into their records and writes response records out as JSON. The
 * Decode methods pair each key with the field it fills and return nothing, the outcome staying
 * with the JsonFields. The ToJson methods nest: lists pass their elements through ToJsonArray, and
 * a letter entry goes through LetterBriefJson.
 */
#include "internal/contract/case_file.hpp"

namespace kelvora {

void CreateCaseFileRequest::Decode(JsonFields& f) {
    f.Str("code", Code).Str("title", Title).Str("description", Description).Id("department_id", DepartmentID);
}

void UpdateCaseFileRequest::Decode(JsonFields& f) { f.Str("title", Title).Str("description", Description); }

void AddCaseFileLetterRequest::Decode(JsonFields& f) { f.Str("kind", Kind).Id("letter_id", LetterID); }

json::value CaseFileResponse::ToJson() const {
    json::object o;
    // Room for the full set of keys; without description, department_id and closed_at, eight of
    // the eleven are written.
    o.reserve(11);
    o.emplace("id", UuidText(ID));
    o.emplace("code", Code);
    o.emplace("title", Title);
    EmplaceIfSet(o, "description", Description);
    EmplaceIfSet(o, "department_id", DepartmentID);
    o.emplace("status", Status);
    o.emplace("created_by", UuidText(CreatedBy));
    o.emplace("created_at", TimeJson(CreatedAt));
    o.emplace("updated_at", TimeJson(UpdatedAt));
    EmplaceIfSet(o, "closed_at", ClosedAt);
    o.emplace("letter_count", LetterCount);
    return o;
}

json::value ListCaseFilesResponse::ToJson() const {
    json::object o;
    o.emplace("case_files", ToJsonArray(CaseFiles));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

json::value CaseFilesOfLetterResponse::ToJson() const { return json::object{{"case_files", ToJsonArray(CaseFiles)}}; }

json::object LetterBriefJson(const Uuid& id, const std::optional<std::string>& letter_number,
                             const std::string& subject, const std::string& status, const std::optional<Time>& date) {
    json::object letter;
    letter.reserve(5);
    letter.emplace("id", UuidText(id));
    // The key is written even without a number, unlike the optional keys of a case file, so a
    // brief has the same five keys for a draft.
    letter.emplace("letter_number", JsonOrNull(letter_number));
    letter.emplace("subject", subject);
    letter.emplace("status", status);
    letter.emplace("date", TimeJson(date));
    return letter;
}

json::value CaseFileLetterResponse::ToJson() const {
    json::object o;
    o.emplace("kind", Kind);
    // The letter's own fields go one level down, which leaves kind alone beside them.
    o.emplace("letter", LetterBriefJson(ID, LetterNumber, Subject, Status, Date));
    return o;
}

json::value ListCaseFileLettersResponse::ToJson() const { return json::object{{"letters", ToJsonArray(Letters)}}; }

}  // namespace kelvora
