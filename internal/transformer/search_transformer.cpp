/*
 * Turns search hits, similar letters and attachment texts into API records. Highlighted text
 * arrives with one-character markers around the matches, and SearchHitToContract sends both the
 * subject and the attachment snippet through MarkedHtml, so those two fields leave as HTML. Plain
 * fields such as Subject and FileName are copied unescaped.
 */
#include "internal/transformer/search_transformer.hpp"

#include "internal/util/html.hpp"

namespace kelvora {

namespace {

constexpr char kMarkers[] = {kHighlightStart, kHighlightStop};

}  // namespace

std::string MarkedHtml(std::string_view marked) {
    std::string out;
    // Leaves a quarter extra for tags and escapes, so 40 bytes reserve 50; longer output still
    // grows the string.
    out.reserve(marked.size() + marked.size() / 4);
    while (!marked.empty()) {
        const std::size_t at = marked.find_first_of(std::string_view(kMarkers, 2));
        // Escaping has to come before the tags are added, or the tags would be escaped too. With
        // no marker left, at is npos and substr yields the whole rest. For example, a<, start, b,
        // stop becomes a&lt;<mark>b</mark>.
        out += HtmlEscape(marked.substr(0, at));
        if (at == std::string_view::npos) break;
        out += marked[at] == kHighlightStart ? "<mark>" : "</mark>";
        marked.remove_prefix(at + 1);
    }
    return out;
}

SearchHitResponse SearchHitToContract(const SearchHit& hit) {
    std::optional<SearchHitResponse::Attachment> attachment;
    // AttachmentID alone decides whether the hit has an attachment part; a missing name or snippet
    // then becomes an empty string.
    if (hit.AttachmentID) {
        attachment = SearchHitResponse::Attachment{.ID = *hit.AttachmentID,
                                                   .FileName = hit.AttachmentFileName.value_or(""),
                                                   .Snippet = MarkedHtml(hit.AttachmentMarked.value_or(""))};
    }
    return SearchHitResponse{
        .Kind = hit.Kind,
        .ID = hit.ID,
        .LetterNumber = hit.LetterNumber,
        .Subject = hit.Subject,
        .Status = hit.Status,
        .Date = hit.Date,
        .Rank = hit.Rank,
        .SubjectHighlight = MarkedHtml(hit.SubjectMarked),
        .AttachmentHighlight = std::move(attachment),
    };
}

SimilarLetterResponse SimilarLetterToContract(const SimilarLetter& letter) {
    SimilarLetterResponse out{.ID = letter.ID,
                              .LetterNumber = letter.LetterNumber,
                              .Subject = letter.Subject,
                              .Status = letter.Status,
                              .Date = letter.Date,
                              .Reasons = {},
                              .Similarity = letter.Similarity};
    // Reasons are independent, so a letter can carry several, in this fixed order, or none.
    if (letter.SameReference) out.Reasons.emplace_back("same_reference");
    if (letter.SameAttachment) out.Reasons.emplace_back("same_attachment");
    if (letter.SimilarSubject) out.Reasons.emplace_back("similar_subject");
    return out;
}

AttachmentTextResponse AttachmentTextToContract(const AttachmentText& text) {
    // Content is passed on only in the done status; in other statuses Text is null even if the
    // record holds content.
    return AttachmentTextResponse{
        .AttachmentID = text.AttachmentID,
        .FileName = text.FileName,
        .Status = text.Status,
        .Reason = text.Reason,
        .Sha256 = text.Sha256,
        .Text = text.Status == attachment_text_status::kDone ? text.Content : std::nullopt,
        .ExtractedAt = text.ExtractedAt,
    };
}

}  // namespace kelvora
