#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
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
inline constexpr std::string_view kUserID = "UserID";  // log field of the caller's id
inline constexpr std::string_view kUserRole = "userRole";
// The client's address as the sign-in throttle counts it (the socket peer or a trusted proxy's report).
inline constexpr std::string_view kClientAddress = "ClientAddress";

inline Context WithValue(const Context& ctx, std::string_view name, std::string value) {
    return ctx.With<key>(name, std::move(value));
}
inline Context WithValues(const Context& ctx, std::vector<std::pair<std::string_view, std::string>> values) {
    return ctx.WithTexts<key>(std::move(values));
}

// Text under a key; empty when absent.
std::string Lookup(const Context& ctx, std::string_view name);

}  // namespace appcontext

// The signed-in caller, attached once by the guard (RequireAuth) when the token's user is confirmed.
struct Caller {
    Uuid UserID{};
    Uuid DepartmentID{};  // the user's first department; nil when the user belongs to none
    std::vector<std::string> Permissions{};
    std::optional<Time> TokenExpiresAt{};  // when the token the caller signed in with expires

    bool Has(std::string_view permission) const;
};

// The context with the caller attached; only the guard calls it (and tests standing in for it).
Context WithCaller(const Context& ctx, Caller caller);
// The caller of a guarded request. Fails (kUnauthorized, "no signed-in caller") when no guard attached
// one (or one without an id), so that code acting for the caller never goes on with the nil id.
Result<const Caller*> CallerOf(const Context& ctx);

// The request's values read together: the caller's ids (nil when no caller is attached) and the values
// of the request headers. Code that acts for the caller reads CallerOf instead.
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
// The same fields as views of the context's values, valid while the context lives.
using LogFieldViews = std::array<std::pair<std::string_view, std::string_view>, 10>;

ContextInfo FromGinContext(const Context& ctx);
LogFieldList LogFields(const Context& ctx);
LogFieldViews LogFieldsView(const Context& ctx);

}  // namespace kelvora
