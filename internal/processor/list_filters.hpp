#pragma once

#include "internal/contract/letter.hpp"
#include "internal/contract/letter_outgoing.hpp"
#include "internal/repository/letter_incoming_repository.hpp"
#include "internal/repository/letter_outgoing_repository.hpp"

// The lists' filters as the repositories take them, shared by the lists and the exports; the paging
// stays with the caller.
namespace kelvora {

inline LetterListFilter IncomingListFilter(const ListIncomingLettersRequest& request) {
    LetterListFilter filter;
    if (request.Status && !request.Status->empty()) filter.Status = request.Status;
    if (request.Query && !request.Query->empty()) filter.Query = request.Query;
    filter.DueBefore = request.DueBefore;
    filter.DueAfter = request.DueAfter;
    return filter;
}

inline OutgoingListFilter OutgoingFilter(const ListOutgoingLettersRequest& request) {
    return OutgoingListFilter{.Status = request.Status,
                              .Query = request.Query,
                              .DepartmentID = request.DepartmentID,
                              .SentAfter = request.SentAfter,
                              .SentBefore = request.SentBefore};
}

}  // namespace kelvora
