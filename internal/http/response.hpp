#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "internal/contract/response.hpp"
#include "internal/http/http_context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Sends the status and the JSON body. The content type comes from the pipeline.
void WriteJson(HttpContext& c, int status, const json::value& body);

// 200 for a success envelope, otherwise the status of the first error's code (500 outside the table).
void HandleResponse(HttpContext& c, const Response& response);
// Sends the status and the envelope as its JSON body.
void WriteResponse(HttpContext& c, const Response& response, int status);

// ---- Error answers. Every routine takes the status before the text. ----

// The one writer of error bodies, with the body's code as the status. The handler families'
// `sendErrorResponse` routines are built on it, each with its own body shape.
void WriteErrorResponse(HttpContext& c, const ErrorResponse& body);
// {"error":text,"message":"","code":status}: the shape of the resource, user, vote event and file handlers.
void WriteErrorText(HttpContext& c, int status, std::string_view text);
// That shape with "details" {"entity":entity,"error_code":code}, the status HttpErrorMap gives the
// code (400 outside the table): the validation answers of the user and vote event handlers.
void WriteValidationText(HttpContext& c, std::string_view text, std::string_view code, std::string_view entity);

// One row of a handler family's table from error kinds to statuses. A row with a text answers it instead
// of the error's own message (an outage says no more than that). The last row, without a kind, takes
// every other kind.
struct ErrorStatus {
    std::optional<ErrorKind> kind;
    int status;
    std::string_view text{};
};
struct ErrorAnswer {
    int status;
    std::string_view text;  // the row's text or the error's message: use it before `e` goes
};
// What a family's table answers for the error; 500 with its message when no row takes it.
ErrorAnswer AnswerFor(std::span<const ErrorStatus> table, const Error& e);
// A throttled error's wait as the answer's Retry-After header; nothing for other errors.
void SetRetryAfter(HttpContext& c, const Error& e);
// A failed operation in the text shape, status and text from the family's table.
void WriteFailure(HttpContext& c, const Error& e, std::span<const ErrorStatus> table);

// Decodes a request body into a record with a `void Decode(JsonFields&)` member.
template <class Request>
Result<Request> DecodeJsonBody(std::string_view body) {
    auto object = DecodeBody(body);
    if (!object) return Fail(object.error());
    Request request{};
    JsonFields fields(*object);
    request.Decode(fields);
    if (!fields.ok()) return Fail(Error::Validation(fields.error(), kCodeInvalidRequest));
    return request;
}

// The answers shared by the plain resource handlers.
namespace resource {

// The resource handlers' table: every failure of an operation is 500 with its text.
inline constexpr ErrorStatus kStatuses[] = {{std::nullopt, 500}};

// A path identifier; on failure answers 400 with the given text and returns nullopt.
std::optional<Uuid> PathId(HttpContext& c, std::string_view param, std::string_view error_text = "invalid id");
inline void InvalidBody(HttpContext& c) { WriteErrorText(c, 400, "invalid body"); }
inline void OperationFailed(HttpContext& c, const Error& e) { WriteFailure(c, e, kStatuses); }

template <class Request>
std::optional<Request> Body(HttpContext& c) {
    auto request = DecodeJsonBody<Request>(c.Body());
    if (!request) {
        InvalidBody(c);
        return std::nullopt;
    }
    return std::move(*request);
}

inline void Created(HttpContext& c, json::value data) { WriteResponse(c, SuccessEnvelope(std::move(data)), 201); }
inline void Ok(HttpContext& c, json::value data) { WriteResponse(c, SuccessEnvelope(std::move(data)), 200); }
inline void Deleted(HttpContext& c) { WriteJson(c, 200, SuccessResponse{"deleted", std::nullopt}.ToJson()); }
inline void Updated(HttpContext& c) { WriteJson(c, 200, SuccessResponse{"updated", std::nullopt}.ToJson()); }

// Answers a service result: the failure through the family's table, or `ok(value)`.
template <class T, class OnSuccess>
void Answer(HttpContext& c, const Result<T>& result, OnSuccess&& ok, std::span<const ErrorStatus> table = kStatuses) {
    if (!result) {
        WriteFailure(c, result.error(), table);
        return;
    }
    ok(*result);
}

// The data of an answer: a record with ToJson(), or null for an empty optional one.
template <class T>
json::value Data(const T& record) {
    return record.ToJson();
}
template <class T>
json::value Data(const std::optional<T>& record) {
    return record ? record->ToJson() : json::value(nullptr);
}

// The four operations of a resource handler. `call` calls the service and returns its Result (Status for
// a delete); the path id "id" is examined before the body.
template <class Op>
void List(HttpContext& c, Op&& call) {
    Answer(c, call(), [&](const auto& v) { Ok(c, Data(v)); });
}
template <class Request, class Op>
void Create(HttpContext& c, Op&& call) {
    auto request = Body<Request>(c);
    if (!request) return;
    Answer(c, call(*request), [&](const auto& v) { Created(c, Data(v)); });
}
template <class Request, class Op>
void Update(HttpContext& c, Op&& call) {
    auto id = PathId(c, "id");
    if (!id) return;
    auto request = Body<Request>(c);
    if (!request) return;
    Answer(c, call(*id, *request), [&](const auto& v) { Ok(c, Data(v)); });
}
template <class Op>
void Delete(HttpContext& c, Op&& call) {
    auto id = PathId(c, "id");
    if (!id) return;
    if (Status done = call(*id); !done) {
        OperationFailed(c, done.error());
        return;
    }
    Deleted(c);
}

}  // namespace resource

}  // namespace kelvora
