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

class HttpContext;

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

// Text under a key: for the HTTP layer's context, its per-request store first, then its Context.
std::string Lookup(const Context& ctx, std::string_view name);
std::string Lookup(const HttpContext& c, std::string_view name);

// Attaches a text value to the request's Context, replacing that Context.
void setKeyInContext(HttpContext& c, std::string_view name, std::string value);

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

ContextInfo FromGinContext(const Context& ctx);
ContextInfo FromGinContext(const HttpContext& c);

// The ten context fields of log lines, in their order.
using LogFieldList = std::vector<std::pair<std::string_view, std::string>>;
LogFieldList LogFields(const Context& ctx);
LogFieldList LogFields(const HttpContext& c);
// The same fields as views of the request's values, valid while the request's values stay as they are.
using LogFieldViews = std::array<std::pair<std::string_view, std::string_view>, 10>;
LogFieldViews LogFieldsView(const HttpContext& c);

}  // namespace kelvora
