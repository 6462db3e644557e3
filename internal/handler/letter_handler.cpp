#include "internal/handler/letter_handler.hpp"

#include <charconv>

#include "internal/appcontext/context_info.hpp"
#include "internal/util/response.hpp"

namespace kelvora {

namespace {

// The one place where the letter family turns a failure into a status: an edit by someone other
// than the author is 403, everything else the operation reports is 500 with its text.
void OperationFailed(HttpContext& c, const Error& e) {
    if (e.kind() == ErrorKind::kForbidden) {
        resource::Error(c, 403, "forbidden");
        return;
    }
    resource::OperationFailed(c, e);
}

template <class T, class OnSuccess>
void Answer(HttpContext& c, const Result<T>& result, OnSuccess&& ok) {
    if (!result) {
        OperationFailed(c, result.error());
        return;
    }
    ok(*result);
}

// A whole number with an optional sign; anything else (and overflow) counts as 0.
std::int64_t WholeNumber(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return 0;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::optional<std::string> NonEmptyQuery(HttpContext& c, std::string_view name) {
    auto v = c.Query(name);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

}  // namespace

void LetterHandlerImpl::CreateIncomingLetter(HttpContext& c) {
    auto request = resource::Body<CreateIncomingLetterRequest>(c);
    if (!request) return;
    Answer(c, service_.CreateIncomingLetter(c.Ctx(), *request),
           [&](const IncomingLetterResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::GetIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    Answer(c, service_.GetIncomingLetterByID(c.Ctx(), *id),
           [&](const IncomingLetterResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::ListIncomingLetters(HttpContext& c) {
    ListIncomingLettersRequest request;
    request.Page = WholeNumber(c.Query("page").value_or("1"));
    request.Limit = WholeNumber(c.Query("limit").value_or("10"));
    request.Status = NonEmptyQuery(c, "status");
    request.Query = NonEmptyQuery(c, "q");
    Answer(c, service_.ListIncomingLetters(c.Ctx(), request),
           [&](const ListIncomingLettersResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::UpdateIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<UpdateIncomingLetterRequest>(c);
    if (!request) return;
    Answer(c, service_.UpdateIncomingLetter(c.Ctx(), *id, *request),
           [&](const IncomingLetterResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::DeleteIncomingLetter(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    if (Status done = service_.SoftDeleteIncomingLetter(c.Ctx(), *id); !done) {
        OperationFailed(c, done.error());
        return;
    }
    resource::Deleted(c);
}

void LetterHandlerImpl::CreateDispositions(HttpContext& c) {
    // The path's letter id is not read: the body names the letter.
    auto request = resource::Body<CreateLetterDispositionRequest>(c);
    if (!request) return;
    request->FromDepartment = FromGinContext(c).DepartmentID;
    Answer(c, service_.CreateDispositions(c.Ctx(), *request),
           [&](const ListDispositionsResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::GetEnhancedDispositionsByLetter(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    Answer(c, service_.GetEnhancedDispositionsByLetter(c.Ctx(), *letter_id),
           [&](const ListEnhancedDispositionsResponse& r) { resource::Ok(c, r.ToJson()); });
}

void LetterHandlerImpl::CreateDiscussion(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    auto request = resource::Body<CreateLetterDiscussionRequest>(c);
    if (!request) return;
    Answer(c, service_.CreateDiscussion(c.Ctx(), *letter_id, *request),
           [&](const LetterDiscussionResponse& r) { resource::Created(c, r.ToJson()); });
}

void LetterHandlerImpl::UpdateDiscussion(HttpContext& c) {
    auto letter_id = resource::PathId(c, "letter_id", "invalid letter_id");
    if (!letter_id) return;
    auto discussion_id = resource::PathId(c, "discussion_id", "invalid discussion_id");
    if (!discussion_id) return;
    auto request = resource::Body<UpdateLetterDiscussionRequest>(c);
    if (!request) return;
    Answer(c, service_.UpdateDiscussion(c.Ctx(), *letter_id, *discussion_id, *request),
           [&](const LetterDiscussionResponse& r) { resource::Ok(c, r.ToJson()); });
}

}  // namespace kelvora
