#include "internal/transformer/search_transformer.hpp"

#include "internal/util/html.hpp"

namespace kelvora {

namespace {

constexpr char kMarkers[] = {kHighlightStart, kHighlightStop};

}  // namespace

std::string MarkedHtml(std::string_view marked) {
    std::string out;
    out.reserve(marked.size() + marked.size() / 4);
    while (!marked.empty()) {
        const std::size_t at = marked.find_first_of(std::string_view(kMarkers, 2));
        out += HtmlEscape(marked.substr(0, at));
        if (at == std::string_view::npos) break;
        out += marked[at] == kHighlightStart ? "<mark>" : "</mark>";
        marked.remove_prefix(at + 1);
    }
    return out;
}

SearchHitResponse SearchHitToContract(const SearchHit& hit) {
    return SearchHitResponse{
        .Kind = hit.Kind,
        .ID = hit.ID,
        .LetterNumber = hit.LetterNumber,
        .Subject = hit.Subject,
        .Status = hit.Status,
        .Date = hit.Date,
        .Rank = hit.Rank,
        .SubjectHighlight = MarkedHtml(hit.SubjectMarked),
    };
}

}  // namespace kelvora
