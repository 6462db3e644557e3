#pragma once

#include <optional>
#include <string_view>

#include "internal/contract/response.hpp"
#include "internal/router/http_context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/json.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Sends the status and the JSON body. The content type comes from the pipeline.
void WriteJson(HttpContext& c, int status, const json::value& body);

// 200 for a success envelope, otherwise the status of the first error's code (500 outside the table).
void HandleResponse(HttpContext& c, const Response& response, std::string_view method);
void WriteResponse(HttpContext& c, const Response& response, int status, std::string_view method);
void WriteErrorResponse(HttpContext& c, const ErrorResponse& body);

// Decodes a request body into a record with a `void Decode(JsonFields&)` member.
template <class Request>
Result<Request> DecodeJsonBody(std::string_view body) {
    auto object = DecodeBody(body);
    if (!object) return Fail(object.error());
    Request request{};
    JsonFields fields(*object);
    request.Decode(fields);
    if (!fields.ok()) return Fail(Error::Validation(fields.error(), "303"));
    return request;
}

// The answers shared by the plain resource handlers.
namespace resource {

// A path identifier; on failure answers 400 with the given text and returns nullopt.
std::optional<Uuid> PathId(HttpContext& c, std::string_view param, std::string_view error_text = "invalid id");
// Answers {"error":text,"message":"","code":status}.
void Error(HttpContext& c, int status, std::string_view text);
inline void InvalidBody(HttpContext& c) { Error(c, 400, "invalid body"); }
inline void OperationFailed(HttpContext& c, const kelvora::Error& e) { Error(c, 500, e.message()); }

template <class Request>
std::optional<Request> Body(HttpContext& c) {
    auto request = DecodeJsonBody<Request>(c.Body());
    if (!request) {
        InvalidBody(c);
        return std::nullopt;
    }
    return std::move(*request);
}

inline void Created(HttpContext& c, json::value data) { WriteJson(c, 201, SuccessEnvelope(std::move(data)).ToJson()); }
inline void Ok(HttpContext& c, json::value data) { WriteJson(c, 200, SuccessEnvelope(std::move(data)).ToJson()); }
inline void Deleted(HttpContext& c) { WriteJson(c, 200, SuccessResponse{"deleted", std::nullopt}.ToJson()); }
inline void Updated(HttpContext& c) { WriteJson(c, 200, SuccessResponse{"updated", std::nullopt}.ToJson()); }

// Answers a service result the resource way: 500 with the error's text, or `ok(value)`.
template <class T, class OnSuccess>
void Answer(HttpContext& c, const Result<T>& result, OnSuccess&& ok) {
    if (!result) {
        OperationFailed(c, result.error());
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

// The four operations of a resource handler. `op` calls the service and returns its Result (Status for
// a delete); the path id "id" is examined before the body.
template <class Op>
void List(HttpContext& c, Op&& op) {
    Answer(c, op(), [&](const auto& v) { Ok(c, Data(v)); });
}
template <class Request, class Op>
void Create(HttpContext& c, Op&& op) {
    auto request = Body<Request>(c);
    if (!request) return;
    Answer(c, op(*request), [&](const auto& v) { Created(c, Data(v)); });
}
template <class Request, class Op>
void Update(HttpContext& c, Op&& op) {
    auto id = PathId(c, "id");
    if (!id) return;
    auto request = Body<Request>(c);
    if (!request) return;
    Answer(c, op(*id, *request), [&](const auto& v) { Ok(c, Data(v)); });
}
template <class Op>
void Delete(HttpContext& c, Op&& op) {
    auto id = PathId(c, "id");
    if (!id) return;
    if (Status done = op(*id); !done) {
        OperationFailed(c, done.error());
        return;
    }
    Deleted(c);
}

}  // namespace resource

}  // namespace kelvora
