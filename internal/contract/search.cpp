#include "internal/contract/search.hpp"

namespace kelvora {

json::value SearchHitResponse::ToJson() const {
    json::object letter;
    letter.reserve(5);
    letter.emplace("id", UuidText(ID));
    letter.emplace("letter_number", JsonOrNull(LetterNumber));
    letter.emplace("subject", Subject);
    letter.emplace("status", Status);
    letter.emplace("date", TimeJson(Date));
    json::object highlights;
    highlights.emplace("subject", SubjectHighlight);
    json::object o;
    o.reserve(4);
    o.emplace("kind", Kind);
    o.emplace("letter", std::move(letter));
    o.emplace("rank", Rank);
    o.emplace("highlights", std::move(highlights));
    return o;
}

json::value SearchResponse::ToJson() const {
    json::object o;
    o.emplace("results", ToJsonArray(Results));
    o.emplace("pagination", Pagination.ToJson());
    return o;
}

}  // namespace kelvora
