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

template <class Source>
LogFieldList BuildFields(const Source& src) {
    using namespace appcontext;
    LogFieldList fields;
    fields.reserve(11);
    for (std::string_view name : {kCorrelationID, kOrganizationID, kDepartmentID, kAppVersion, kAppID, kAppType,
                                  kUserID, kPlatform, kDeviceOS, kUserLocale}) {
        fields.emplace_back(name, Lookup(src, name));
    }
    return fields;
}

}  // namespace

ContextInfo FromGinContext(const Context& ctx) { return Build(ctx); }
ContextInfo FromGinContext(const HttpContext& c) { return Build(c); }
LogFieldList LogFields(const Context& ctx) { return BuildFields(ctx); }
LogFieldList LogFields(const HttpContext& c) { return BuildFields(c); }

}  // namespace kelvora
