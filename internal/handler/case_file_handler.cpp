/*
 * Maps the case-file routes to service calls: each method reads the path ids first, then the body
 * if it takes one, and passes the service's result to AnswerRegister. When an id, a body or a
 * query choice yields nothing, the method returns without writing, so it relies on the helper
 * having answered already. Failures are turned into statuses by the register's shared table.
 */
#include "internal/handler/case_file_handler.hpp"

#include "internal/handler/letter_query.hpp"
#include "internal/handler/register_statuses.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kListStatuses[] = {"open", "closed", "all"};

}  // namespace

void CaseFileHandlerImpl::Create(HttpContext& c) {
    auto request = resource::Body<CreateCaseFileRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.Create(c.Ctx(), *request), 201);
}

void CaseFileHandlerImpl::List(HttpContext& c) {
    ListCaseFilesRequest request;
    request.Page = letter_query::Page(c);
    request.Limit = letter_query::Limit(c);
    request.Query = c.NonEmptyQuery("q");
    auto status = letter_query::Choice(c, "status", kListStatuses, "open");
    if (!status) return;
    // The word "all" belongs to the query only and is not handed on as a status: status=closed
    // sets request.Status to "closed", while status=all leaves it as constructed.
    if (*status != "all") request.Status = std::move(*status);
    AnswerRegister(c, service_.List(c.Ctx(), request));
}

void CaseFileHandlerImpl::Get(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Get(c.Ctx(), *id));
}

void CaseFileHandlerImpl::Update(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<UpdateCaseFileRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.Update(c.Ctx(), *id, *request));
}

// Shared by Close and Reopen, which differ only in the flag; no body is read.
void CaseFileHandlerImpl::SetOpen(HttpContext& c, bool open) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.SetOpen(c.Ctx(), *id, open));
}

void CaseFileHandlerImpl::Close(HttpContext& c) { SetOpen(c, false); }
void CaseFileHandlerImpl::Reopen(HttpContext& c) { SetOpen(c, true); }

void CaseFileHandlerImpl::AddLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<AddCaseFileLetterRequest>(c);
    if (!request) return;
    AnswerRegister(c, service_.AddLetter(c.Ctx(), *id, *request), 201);
}

void CaseFileHandlerImpl::RemoveLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto letter_id = resource::PathId(c, "letter_id");
    if (!letter_id) return;
    // Success carries no value to show, so this result is answered by hand and not through
    // AnswerRegister. The kind is passed on as the raw path text, unchecked here, unlike OfLetter,
    // where the route fixes it.
    if (Status done = service_.RemoveLetter(c.Ctx(), *id, c.Param("kind"), *letter_id); !done) {
        WriteFailure(c, done.error(), kRegisterStatuses);
        return;
    }
    resource::Deleted(c);
}

void CaseFileHandlerImpl::Letters(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.Letters(c.Ctx(), *id));
}

// Here the path's id names a letter, not a case file; kind tells which register it belongs to.
void CaseFileHandlerImpl::OfLetter(HttpContext& c, LetterKind kind) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    AnswerRegister(c, service_.OfLetter(c.Ctx(), kind, *id));
}

void CaseFileHandlerImpl::OfIncomingLetter(HttpContext& c) { OfLetter(c, LetterKind::kIncoming); }
void CaseFileHandlerImpl::OfOutgoingLetter(HttpContext& c) { OfLetter(c, LetterKind::kOutgoing); }

}  // namespace kelvora
