/*
 * Finds named text values of an HTTP request for permission checks, caller records and log fields.
 * A text search asks the request's own store first and then the Context it carries; the builders
 * get that search as a callback, while the view form walks a fixed name list without copying text.
 * Writes go to the Context alone, so a text value in the store still hides one attached later.
 */
#include "internal/router/http_context_info.hpp"

#include <algorithm>
#include <variant>

namespace kelvora {

namespace appcontext {

std::string Lookup(const HttpContext& c, std::string_view name) {
    if (const auto* v = c.Get(name)) {
        // A stored value of another type does not end the search: the Context is asked next.
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    }
    return Lookup(c.Ctx(), name);
}

void setKeyInContext(HttpContext& c, std::string_view name, std::string value) {
    c.SetCtx(WithValue(c.Ctx(), name, std::move(value)));
}

}  // namespace appcontext

bool HasPermission(const HttpContext& c, std::string_view code) {
    const auto* stored = c.Get(kUserPermissionsKey);
    const auto* list = stored == nullptr ? nullptr : std::get_if<std::vector<std::string>>(stored);
    return list != nullptr && std::find(list->begin(), list->end(), code) != list->end();
}

ContextInfo FromGinContext(const HttpContext& c) {
    return BuildContextInfo([&c](std::string_view name) { return appcontext::Lookup(c, name); });
}

LogFieldList LogFields(const HttpContext& c) {
    return BuildLogFields([&c](std::string_view name) { return appcontext::Lookup(c, name); });
}

namespace {

// Lookup without the copy.
std::string_view LookupView(const HttpContext& c, std::string_view name) {
    if (const auto* v = c.Get(name)) {
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    }
    if (const auto* v = c.Ctx().Find<appcontext::key, std::string>(name)) return *v;
    return {};
}

}  // namespace

LogFieldViews LogFieldsView(const HttpContext& c) {
    using namespace appcontext;
    // The count must match LogFieldViews, as each index also picks a slot of the result; a name
    // without a text value gets an empty view.
    static constexpr std::array<std::string_view, 10> kNames{
        kCorrelationID, kOrganizationID, kDepartmentID, kAppVersion, kAppID,
        kAppType,       kUserID,         kPlatform,     kDeviceOS,   kUserLocale};
    LogFieldViews out;
    for (std::size_t i = 0; i < kNames.size(); ++i) out[i] = {kNames[i], LookupView(c, kNames[i])};
    return out;
}

namespace logger {

ContextLogger NewContextLogger(const HttpContext& c, std::string_view method) {
    Fields fields = LogFields(c);
    fields.emplace_back("Method", std::string(method));
    return ContextLogger(std::move(fields));
}

}  // namespace logger
}  // namespace kelvora
