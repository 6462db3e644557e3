#pragma once

#include <boost/container_hash/hash.hpp>
#include <optional>
#include <unordered_map>
#include <vector>

#include "internal/contract/letter.hpp"
#include "internal/entities/letter.hpp"
#include "internal/entities/master.hpp"
#include "internal/entities/user.hpp"

// Stored letter records -> API records.
namespace kelvora {

using UsersByID = std::unordered_map<Uuid, const User*, boost::hash<Uuid>>;

// The letter with its attachments (in the order given) and, when found, its priority and institution.
IncomingLetterResponse LetterEntityToContract(const LetterIncoming& letter,
                                              const std::vector<LetterIncomingAttachment>& attachments,
                                              const std::optional<Priority>& priority,
                                              const std::optional<Institution>& institution);

DispositionResponse DispositionToContract(const LetterIncomingDisposition& disposition);

// The dispositions with their loaded relations, in order.
std::vector<EnhancedDispositionResponse> EnhancedDispositionsWithPreloadedDataToContract(
    const std::vector<LetterIncomingDisposition>& dispositions);
std::vector<DispositionActionSelectionResponse> DispositionActionSelectionsWithDetailsToContract(
    const std::vector<LetterDispositionActionSelection>& selections);

// A discussion without its author or mentioned users.
LetterDiscussionResponse DiscussionToContract(const LetterDiscussion& discussion);
// The discussions with their loaded authors and, per discussion, the mentioned users found in `users`.
std::vector<LetterDiscussionResponse> DiscussionsWithPreloadedDataToContract(
    const std::vector<LetterDiscussion>& discussions, const UsersByID& users);

// The user ids a discussion's mentions name: the elements of "user_ids" that are UUID texts, in order.
std::vector<Uuid> MentionedUserIDs(const JSONB& mentions);

}  // namespace kelvora
