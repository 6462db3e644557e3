/*
 * Turns results and errors into buffered JSON answers. Error answers funnel into
 * WriteErrorResponse, which takes the HTTP status from the body's own code, so the two cannot
 * differ. Statuses come either from a handler family's table by error kind or from HttpErrorMap by
 * error code.
 */
#include "internal/http/response.hpp"

#include "internal/constants/http_error_map.hpp"

namespace kelvora {

void WriteJson(HttpContext& c, int status, const json::value& body) {
    c.WriteStatus(status);
    // Appends to the body, so a second call would put two JSON documents in one answer, under the
    // first call's status.
    std::string& out = c.Response().body;
    AppendJson(out, body);
}

void WriteResponse(HttpContext& c, const Response& response, int status) {
    // Serialising a value tree cannot fail and the body is buffered, so nothing is logged here.
    c.WriteStatus(status);
    response.AppendTo(c.Response().body);
}

void HandleResponse(HttpContext& c, const Response& response) {
    int status = 200;
    if (!response.Success) {
        status = 500;
        // A failure that lists no errors stays 500; otherwise the first error alone decides.
        if (response.Errors && !response.Errors->empty()) {
            status = HttpErrorMap(response.Errors->front().Code).value_or(500);
        }
    }
    WriteResponse(c, response, status);
}

void SetRetryAfter(HttpContext& c, const Error& e) {
    if (e.kind() == ErrorKind::kThrottled) c.SetHeader("Retry-After", std::to_string(e.retry_after_seconds()));
}

void WriteErrorResponse(HttpContext& c, const ErrorResponse& body) { WriteJson(c, body.Code, body.ToJson()); }

void WriteErrorText(HttpContext& c, int status, std::string_view text) {
    WriteErrorResponse(c, ErrorResponse{std::string(text), "", {}, status});
}

void WriteValidationText(HttpContext& c, std::string_view text, std::string_view code, std::string_view entity) {
    json::object details{{"error_code", code}, {"entity", entity}};
    WriteErrorResponse(c, ErrorResponse{std::string(text), "", std::move(details), HttpErrorMap(code).value_or(400)});
}

// The first matching row wins, and a row without a kind matches everything, so rows after it are
// never reached. With rows {kNotFound, 404} and {nullopt, 500}, a throttled error skips the first
// and gets 500.
ErrorAnswer AnswerFor(std::span<const ErrorStatus> table, const Error& e) {
    for (const ErrorStatus& row : table) {
        if (row.kind && *row.kind != e.kind()) continue;
        return {row.status, row.text.empty() ? std::string_view(e.message()) : row.text};
    }
    return {500, e.message()};
}

void WriteFailure(HttpContext& c, const Error& e, std::span<const ErrorStatus> table) {
    const ErrorAnswer answer = AnswerFor(table, e);
    WriteErrorText(c, answer.status, answer.text);
}

namespace resource {

std::optional<Uuid> PathId(HttpContext& c, std::string_view param, std::string_view error_text) {
    // The error answer is already written when this returns nullopt, so the caller must return
    // without writing another.
    if (auto id = ParseUuid(c.Param(param))) return id;
    WriteErrorText(c, 400, error_text);
    return std::nullopt;
}

}  // namespace resource

}  // namespace kelvora
