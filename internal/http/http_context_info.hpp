#pragma once

#include <string>
#include <string_view>

#include "internal/appcontext/context_info.hpp"
#include "internal/http/http_context.hpp"
#include "internal/logger/app_logger.hpp"

// The request values and the loggers of an HttpContext: each reads the request's Context. They live with
// the HTTP layer so that the context and logger layers know nothing of HTTP; they keep the namespaces of
// their Context overloads, so a caller writes `FromGinContext(c)` or `logger::FromContext(c)` whichever
// it holds.
namespace kelvora {

namespace appcontext {

// Attaches a text value to the request's Context, replacing that Context.
void setKeyInContext(HttpContext& c, std::string_view name, std::string value);

}  // namespace appcontext

inline ContextInfo FromGinContext(const HttpContext& c) { return FromGinContext(c.Ctx()); }
inline LogFieldList LogFields(const HttpContext& c) { return LogFields(c.Ctx()); }
inline LogFieldViews LogFieldsView(const HttpContext& c) { return LogFieldsView(c.Ctx()); }

namespace logger {

// A plain entry with no fields, as for a Context (app_logger.hpp says why).
inline Entry FromContext(const HttpContext&) { return Entry(); }

// The ten context fields of LogFields plus "Method".
inline ContextLogger NewContextLogger(const HttpContext& c, std::string_view method) {
    return NewContextLogger(c.Ctx(), method);
}

}  // namespace logger
}  // namespace kelvora
