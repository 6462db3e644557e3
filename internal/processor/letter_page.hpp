#pragma once

#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/contract/letter.hpp"
#include "internal/entities/letter.hpp"
#include "internal/repository/letter_incoming_attachment_repository.hpp"
#include "internal/repository/letter_page_repository.hpp"

namespace kelvora {

// The letters of one page as IncomingLetterResponse, in their order: their attachments, priorities and
// institutions are read with one statement each for the whole page, sent together; a failed read leaves
// them out.
std::vector<IncomingLetterResponse> AssembleLetterPage(const Context& ctx, const std::vector<LetterIncoming>& letters,
                                                       const LetterPageRepository& references);

}  // namespace kelvora
