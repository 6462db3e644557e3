/*
 * Attaches the signed-in caller to a Context and reads it back, along with the text values kept
 * under appcontext::key. WithCaller stores the caller with its ids already formatted, and the
 * readers find that entry through FindCaller. FromGinContext copies the values out, LogFieldsView
 * returns views into the context, and LogFields turns those views into owned strings.
 */
#include "internal/appcontext/context_info.hpp"

#include <algorithm>

namespace kelvora {

namespace {

// Private key type: only WithCaller attaches a caller.
struct CallerKey {};

// The caller with its ids as log lines show them, formatted once.
struct CallerEntry {
    Caller caller;
    std::string user_id;
    std::string department_id;  // empty when the caller has no department
};

const CallerEntry* FindCaller(const Context& ctx) { return ctx.Find<CallerKey, CallerEntry>(); }

// This order is the order of the log fields. The count has to match the size of LogFieldViews,
// because LogFieldsView fills one slot per name.
constexpr std::array<std::string_view, 10> kLogFieldNames{
    appcontext::kCorrelationID, appcontext::kOrganizationID, appcontext::kDepartmentID, appcontext::kAppVersion,
    appcontext::kAppID,         appcontext::kAppType,        appcontext::kUserID,       appcontext::kPlatform,
    appcontext::kDeviceOS,      appcontext::kUserLocale};

// The text of a log field: the caller's ids come from the caller once the guard attached one (the
// department then shadows the request's x_department_id header), everything else from its key.
std::string_view FieldView(const Context& ctx, const CallerEntry* caller, std::string_view name) {
    if (caller != nullptr) {
        if (name == appcontext::kUserID) return caller->user_id;
        // A caller without a department gives an empty text here; the header's value is not used
        // as a fallback.
        if (name == appcontext::kDepartmentID) return caller->department_id;
    }
    if (const auto* v = ctx.Find<appcontext::key, std::string>(name)) return *v;
    return {};
}

}  // namespace

namespace appcontext {

std::string Lookup(const Context& ctx, std::string_view name) {
    if (const auto* v = ctx.Find<key, std::string>(name)) return *v;
    return {};
}

}  // namespace appcontext

bool Caller::Has(std::string_view permission) const {
    return std::find(Permissions.begin(), Permissions.end(), permission) != Permissions.end();
}

Context WithCaller(const Context& ctx, Caller caller) {
    CallerEntry entry{.caller = std::move(caller), .user_id = {}, .department_id = {}};
    entry.user_id = UuidText(entry.caller.UserID);
    // A nil department stays an empty text, so log lines show no department instead of a nil id.
    if (!IsNil(entry.caller.DepartmentID)) entry.department_id = UuidText(entry.caller.DepartmentID);
    return ctx.With<CallerKey>(std::move(entry));
}

// The pointer refers to the entry inside the context, so it is valid only while a context holding
// that entry lives.
Result<const Caller*> CallerOf(const Context& ctx) {
    const CallerEntry* entry = FindCaller(ctx);
    if (entry != nullptr && !IsNil(entry->caller.UserID)) return &entry->caller;
    return Fail(Error(ErrorKind::kUnauthorized, "no signed-in caller"));
}

ContextInfo FromGinContext(const Context& ctx) {
    using namespace appcontext;
    const CallerEntry* caller = FindCaller(ctx);
    ContextInfo info;
    info.CorrelationID = Lookup(ctx, kCorrelationID);
    if (caller != nullptr) {
        info.UserID = caller->caller.UserID;
        info.DepartmentID = caller->caller.DepartmentID;
    } else {
        // Without a caller, UserID stays nil and the department comes from the header; absent or
        // unparsable text becomes the nil id, not an error.
        info.DepartmentID = ParseUuid(Lookup(ctx, kDepartmentID)).value_or(kNilUuid);
    }
    info.AppVersion = Lookup(ctx, kAppVersion);
    info.AppID = Lookup(ctx, kAppID);
    info.AppType = Lookup(ctx, kAppType);
    info.Platform = Lookup(ctx, kPlatform);
    info.DeviceOS = Lookup(ctx, kDeviceOS);
    info.UserLocale = Lookup(ctx, kUserLocale);
    info.UserRole = Lookup(ctx, kUserRole);
    return info;
}

LogFieldViews LogFieldsView(const Context& ctx) {
    const CallerEntry* caller = FindCaller(ctx);
    LogFieldViews out;
    for (std::size_t i = 0; i < kLogFieldNames.size(); ++i) {
        out[i] = {kLogFieldNames[i], FieldView(ctx, caller, kLogFieldNames[i])};
    }
    return out;
}

LogFieldList LogFields(const Context& ctx) {
    LogFieldList fields;
    // One slot more than the fields, so one entry can be appended without reallocating.
    fields.reserve(kLogFieldNames.size() + 1);
    for (const auto& [name, value] : LogFieldsView(ctx)) fields.emplace_back(name, std::string(value));
    return fields;
}

}  // namespace kelvora
