#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/appcontext/context_info.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/router/http_context.hpp"

// The caller record and the loggers of an HttpContext. They live with the HTTP layer so that the context
// and logger layers know nothing of HTTP; they keep the namespaces of their Context overloads, so a caller
// writes `FromGinContext(c)` or `logger::FromContext(c)` whichever it holds.
namespace kelvora {

namespace appcontext {

// The request's per-request store first (a text value found there wins), then its Context.
std::string Lookup(const HttpContext& c, std::string_view name);

// Attaches a text value to the request's Context, replacing that Context.
void setKeyInContext(HttpContext& c, std::string_view name, std::string value);

}  // namespace appcontext

// The per-request store key of the caller's permission codes (set by RequireAuth).
inline constexpr std::string_view kUserPermissionsKey = "user_permissions";
// True when the caller's token grants the permission code.
bool HasPermission(const HttpContext& c, std::string_view code);

ContextInfo FromGinContext(const HttpContext& c);
LogFieldList LogFields(const HttpContext& c);
// The same fields as views of the request's values, valid while the request's values stay as they are.
using LogFieldViews = std::array<std::pair<std::string_view, std::string_view>, 10>;
LogFieldViews LogFieldsView(const HttpContext& c);

namespace logger {

// A plain entry with no fields, as for a Context.
inline Entry FromContext(const HttpContext&) { return Entry(); }

// The ten context fields of LogFields plus "Method".
ContextLogger NewContextLogger(const HttpContext& c, std::string_view method);

}  // namespace logger
}  // namespace kelvora
