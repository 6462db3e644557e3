#include "internal/contract/search.hpp"

#include "internal/contract/case_file.hpp"

namespace kelvora {

json::value SearchHitResponse::ToJson() const {
    json::object highlights;
    highlights.emplace("subject", SubjectHighlight);
    json::object o;
    o.reserve(4);
    o.emplace("kind", Kind);
    o.emplace("letter", LetterBriefJson(ID, LetterNumber, Subject, Status, Date));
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
