#pragma once

#include "internal/http/response.hpp"

namespace kelvora {

// The one place where the outgoing register and the case files turn a failure into a status: their
// refusals carry these kinds with the text to show; everything else is 500 with its text.
inline constexpr ErrorStatus kRegisterStatuses[] = {
    {ErrorKind::kValidation, 400}, {ErrorKind::kForbidden, 403}, {ErrorKind::kNotFound, 404},
    {ErrorKind::kConflict, 409},   {std::nullopt, 500},
};

// Answers a service result of these routes: the record as the data of a 200 (or of the given status), or
// the failure through the table above.
template <class T>
void AnswerRegister(HttpContext& c, const Result<T>& result, int status = 200) {
    resource::Answer(
        c, result, [&](const T& v) { WriteResponse(c, SuccessEnvelope(v.ToJson()), status); }, kRegisterStatuses);
}

}  // namespace kelvora
