#include "internal/appcontext/context_info.hpp"

#include "internal/router/http_context.hpp"

namespace kelvora {

namespace appcontext {

std::string Lookup(const Context& ctx, std::string_view name) {
    if (const auto* v = ctx.Find<key, std::string>(name)) return *v;
    return {};
}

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

namespace {

template <class Source>
ContextInfo Build(const Source& src) {
    using namespace appcontext;
    ContextInfo info;
    info.CorrelationID = Lookup(src, kCorrelationID);
    info.UserID = ParseUuid(Lookup(src, kUserID)).value_or(kNilUuid);
    info.DepartmentID = ParseUuid(Lookup(src, kDepartmentID)).value_or(kNilUuid);
    info.AppVersion = Lookup(src, kAppVersion);
    info.AppID = Lookup(src, kAppID);
    info.AppType = Lookup(src, kAppType);
    info.Platform = Lookup(src, kPlatform);
    info.DeviceOS = Lookup(src, kDeviceOS);
    info.UserLocale = Lookup(src, kUserLocale);
    info.UserRole = Lookup(src, kUserRole);
    return info;
}

constexpr std::array<std::string_view, 10> kLogFieldNames{
    appcontext::kCorrelationID, appcontext::kOrganizationID, appcontext::kDepartmentID, appcontext::kAppVersion,
    appcontext::kAppID,         appcontext::kAppType,        appcontext::kUserID,       appcontext::kPlatform,
    appcontext::kDeviceOS,      appcontext::kUserLocale};

template <class Source>
LogFieldList BuildFields(const Source& src) {
    LogFieldList fields;
    fields.reserve(11);
    for (std::string_view name : kLogFieldNames) fields.emplace_back(name, appcontext::Lookup(src, name));
    return fields;
}

// Lookup without the copy.
std::string_view LookupView(const HttpContext& c, std::string_view name) {
    if (const auto* v = c.Get(name)) {
        if (const auto* s = std::get_if<std::string>(v)) return *s;
    }
    if (const auto* v = c.Ctx().Find<appcontext::key, std::string>(name)) return *v;
    return {};
}

}  // namespace

ContextInfo FromGinContext(const Context& ctx) { return Build(ctx); }
ContextInfo FromGinContext(const HttpContext& c) { return Build(c); }
LogFieldList LogFields(const Context& ctx) { return BuildFields(ctx); }
LogFieldList LogFields(const HttpContext& c) { return BuildFields(c); }

LogFieldViews LogFieldsView(const HttpContext& c) {
    LogFieldViews out;
    for (std::size_t i = 0; i < kLogFieldNames.size(); ++i)
        out[i] = {kLogFieldNames[i], LookupView(c, kLogFieldNames[i])};
    return out;
}

}  // namespace kelvora
