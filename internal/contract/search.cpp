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

json::value SimilarLetterResponse::ToJson() const {
    json::array reasons;
    for (const std::string& reason : Reasons) reasons.emplace_back(reason);
    json::object o;
    o.reserve(3);
    o.emplace("letter", LetterBriefJson(ID, LetterNumber, Subject, Status, Date));
    o.emplace("reasons", std::move(reasons));
    o.emplace("similarity", Similarity);
    return o;
}

json::value SimilarLettersResponse::ToJson() const { return json::object{{"letters", ToJsonArray(Letters)}}; }

}  // namespace kelvora
