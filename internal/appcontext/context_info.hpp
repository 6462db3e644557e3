#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

namespace appcontext {

// The key type of the caller values; no other component can collide with it.
struct key {};

inline constexpr std::string_view kCorrelationID = "CorrelationID";
inline constexpr std::string_view kAppID = "AppID";
inline constexpr std::string_view kAppVersion = "AppVersion";
inline constexpr std::string_view kAppType = "AppType";
inline constexpr std::string_view kOrganizationID = "OrganizationIDKey";
inline constexpr std::string_view kDepartmentID = "DepartmentID";
inline constexpr std::string_view kDeviceOS = "deviceOS";
inline constexpr std::string_view kPlatform = "platform";
inline constexpr std::string_view kUserLocale = "userLocale";
inline constexpr std::string_view kUserID = "UserID";
inline constexpr std::string_view kUserRole = "userRole";
// The client's address as the sign-in throttle counts it (the socket peer or a trusted proxy's report).
inline constexpr std::string_view kClientAddress = "ClientAddress";

inline Context WithValue(const Context& ctx, std::string_view name, std::string value) {
    return ctx.With<key>(name, std::move(value));
}
inline Context WithValues(const Context& ctx, std::vector<std::pair<std::string_view, std::string>> values) {
    return ctx.WithTexts<key>(std::move(values));
}

// Text under a key; empty when absent. The HTTP layer adds the overload for its request object.
std::string Lookup(const Context& ctx, std::string_view name);

}  // namespace appcontext

struct ContextInfo {
    std::string CorrelationID;
    Uuid UserID{};
    Uuid DepartmentID{};
    std::string AppVersion;
    std::string AppID;
    std::string AppType;
    std::string Platform;
    std::string DeviceOS;
    std::string UserLocale;
    std::string UserRole;
};

// The ten context fields of log lines, in their order.
using LogFieldList = std::vector<std::pair<std::string_view, std::string>>;

// The record and the log fields from any source of texts by key name: `lookup(name)` gives the text.
template <class LookupFn>
ContextInfo BuildContextInfo(LookupFn&& lookup) {
    using namespace appcontext;
    ContextInfo info;
    info.CorrelationID = lookup(kCorrelationID);
    info.UserID = ParseUuid(lookup(kUserID)).value_or(kNilUuid);
    info.DepartmentID = ParseUuid(lookup(kDepartmentID)).value_or(kNilUuid);
    info.AppVersion = lookup(kAppVersion);
    info.AppID = lookup(kAppID);
    info.AppType = lookup(kAppType);
    info.Platform = lookup(kPlatform);
    info.DeviceOS = lookup(kDeviceOS);
    info.UserLocale = lookup(kUserLocale);
    info.UserRole = lookup(kUserRole);
    return info;
}

template <class LookupFn>
LogFieldList BuildLogFields(LookupFn&& lookup) {
    using namespace appcontext;
    LogFieldList fields;
    fields.reserve(11);
    for (std::string_view name : {kCorrelationID, kOrganizationID, kDepartmentID, kAppVersion, kAppID, kAppType,
                                  kUserID, kPlatform, kDeviceOS, kUserLocale}) {
        fields.emplace_back(name, lookup(name));
    }
    return fields;
}

ContextInfo FromGinContext(const Context& ctx);
LogFieldList LogFields(const Context& ctx);

}  // namespace kelvora
