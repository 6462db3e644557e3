/*
 * Turns one page of letters into responses with a single combined read instead of several reads
 * per letter. A first pass gathers the letter ids and the distinct priority and institution ids,
 * and the three results that come back are indexed by id in hash maps. A second pass looks up each
 * letter's references there, so the output keeps the order of the input.
 */
#include "internal/processor/letter_page.hpp"

#include <boost/container_hash/hash.hpp>
#include <unordered_map>
#include <unordered_set>

#include "internal/transformer/letter_transformer.hpp"

namespace kelvora {

std::vector<IncomingLetterResponse> AssembleLetterPage(const Context& ctx, const std::vector<LetterIncoming>& letters,
                                                       const LetterPageRepository& references) {
    std::vector<Uuid> letter_ids, priority_ids, institution_ids;
    std::unordered_set<Uuid, boost::hash<Uuid>> priority_seen, institution_seen;
    for (const auto& l : letters) {
        letter_ids.push_back(l.ID);
        if (l.PriorityID && priority_seen.insert(*l.PriorityID).second) priority_ids.push_back(*l.PriorityID);
        if (l.SenderInstitutionID && institution_seen.insert(*l.SenderInstitutionID).second) {
            institution_ids.push_back(*l.SenderInstitutionID);
        }
    }
    // All three in one round trip.
    LetterPageReads reads = references.PageReads(ctx, letter_ids, priority_ids, institution_ids);
    std::unordered_map<Uuid, std::vector<LetterIncomingAttachment>, boost::hash<Uuid>> attachments;
    if (auto& rows = reads.attachments) {
        // Grouping keeps the rows of one letter in the order in which they were read.
        for (auto& a : *rows) attachments[a.LetterID].push_back(std::move(a));
    }
    std::unordered_map<Uuid, Priority, boost::hash<Uuid>> priorities;
    if (auto& rows = reads.priorities) {
        for (auto& p : *rows) priorities.emplace(p.ID, std::move(p));
    }
    std::unordered_map<Uuid, Institution, boost::hash<Uuid>> institutions;
    if (auto& rows = reads.institutions) {
        for (auto& i : *rows) institutions.emplace(i.ID, std::move(i));
    }

    std::vector<IncomingLetterResponse> out;
    out.reserve(letters.size());
    // A shared empty list lets the conditional below pick between two existing vectors by
    // reference, without copying attachments.
    static const std::vector<LetterIncomingAttachment> kNone;
    for (const auto& l : letters) {
        auto a = attachments.find(l.ID);
        std::optional<Priority> priority;
        if (l.PriorityID) {
            // The priority is copied, not moved, because several letters of the page can share the
            // same one.
            if (auto p = priorities.find(*l.PriorityID); p != priorities.end()) priority = p->second;
        }
        std::optional<Institution> institution;
        if (l.SenderInstitutionID) {
            if (auto i = institutions.find(*l.SenderInstitutionID); i != institutions.end()) institution = i->second;
        }
        out.push_back(LetterEntityToContract(l, a == attachments.end() ? kNone : a->second, priority, institution));
    }
    return out;
}

}  // namespace kelvora
