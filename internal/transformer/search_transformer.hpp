#pragma once

#include <string>
#include <string_view>

#include "internal/contract/search.hpp"
#include "internal/entities/attachment_text.hpp"
#include "internal/entities/search.hpp"

// Search matches -> API records.
namespace kelvora {

// The marked text as HTML: every character that HTML gives a meaning escaped, and only the markers
// written as <mark> and </mark>.
std::string MarkedHtml(std::string_view marked);

SearchHitResponse SearchHitToContract(const SearchHit& hit);
SimilarLetterResponse SimilarLetterToContract(const SimilarLetter& letter);
AttachmentTextResponse AttachmentTextToContract(const AttachmentText& text);

}  // namespace kelvora
