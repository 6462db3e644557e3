#include "internal/router/http_context_info.hpp"

#include <variant>

namespace kelvora {

namespace appcontext {

std::string Lookup(const HttpContext& c, std::string_view name) {
    if (const auto* v = c.Get(name)) {
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    }
    return Lookup(c.Ctx(), name);
}

void setKeyInContext(HttpContext& c, std::string_view name, std::string value) {
    c.SetCtx(WithValue(c.Ctx(), name, std::move(value)));
}

}  // namespace appcontext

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
