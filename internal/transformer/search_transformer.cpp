#include "internal/transformer/search_transformer.hpp"

namespace kelvora {

std::string MarkedHtml(std::string_view marked) {
    std::string out;
    out.reserve(marked.size() + marked.size() / 4);
    for (char ch : marked) {
        switch (ch) {
            case kHighlightStart:
                out += "<mark>";
                break;
            case kHighlightStop:
                out += "</mark>";
                break;
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += ch;
        }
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
