/*
 * Writes search hits, probable duplicates and attachment texts as JSON. Hits and duplicates both
 * describe their letter through LetterBriefJson, so a client meets the same letter object in
 * either, with the values particular to the match beside it.
 */
#include "internal/contract/search.hpp"

#include "internal/contract/case_file.hpp"

namespace kelvora {

json::value SearchHitResponse::ToJson() const {
    json::object highlights;
    // Highlights and snippets are copied in without any escaping here, so they must arrive already
    // escaped and marked.
    highlights.emplace("subject", SubjectHighlight);
    if (AttachmentHighlight) {
        json::object attachment;
        attachment.reserve(3);
        attachment.emplace("id", UuidJson(AttachmentHighlight->ID));
        attachment.emplace("file_name", AttachmentHighlight->FileName);
        attachment.emplace("snippet", AttachmentHighlight->Snippet);
        highlights.emplace("attachment", std::move(attachment));
    } else {
        // The key stays, with null, when the match was not in an attachment.
        highlights.emplace("attachment", nullptr);
    }
    json::object o;
    o.reserve(4);
    o.emplace("kind", Kind);
    o.emplace("letter", LetterBriefJson(ID, LetterNumber, Subject, Status, Date));
    o.emplace("rank", Rank);
    // Moved rather than copied, so highlights must not be used after this.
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
    // Stays an empty array when there are no reasons.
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

json::value AttachmentTextResponse::ToJson() const {
    json::object o;
    // The seven keys appear whatever the status.
    o.reserve(7);
    o.emplace("attachment_id", UuidJson(AttachmentID));
    o.emplace("file_name", FileName);
    o.emplace("status", Status);
    o.emplace("reason", JsonOrNull(Reason));
    o.emplace("sha256", JsonOrNull(Sha256));
    o.emplace("text", JsonOrNull(Text));
    o.emplace("extracted_at", TimeJson(ExtractedAt));
    return o;
}

}  // namespace kelvora
