/*
 * Copies a fixed set of client headers and a locale into the request's context, where later
 * handlers can read them. All values are collected before the rest of the chain runs.
 */
#include "internal/appcontext/context_info.hpp"
#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

HttpContext::Handler PopulateContext() {
    return [](HttpContext& c) {
        using namespace appcontext;
        static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
            {kAppID, "x-appid"},
            {kAppVersion, "x-appversion"},
            {kAppType, "X-AppType"},
            {kOrganizationID, "x_organization_id"},
            {kDepartmentID, "x_department_id"},
            {kDeviceOS, "X-DeviceOS"},
            {kPlatform, "X-Platform"},
        };
        std::vector<std::pair<std::string_view, std::string>> values;
        // Seven headers and the locale make eight entries.
        values.reserve(std::size(kHeaders) + 1);
        for (const auto& [key_name, header] : kHeaders) values.emplace_back(key_name, c.HeaderOr(header));
        std::string_view locale = c.HeaderOr("x-user-locale");
        // The first non-empty header wins: with no x-user-locale and an accept-language of "de",
        // "de" is stored. If all three are empty, the locale is stored empty.
        if (locale.empty()) locale = c.HeaderOr("accept-language");
        if (locale.empty()) locale = c.HeaderOr("locale");
        values.emplace_back(kUserLocale, locale);
        // One context entry for all of them: a request pays one allocation, not one per header.
        c.SetCtx(WithValues(c.Ctx(), std::move(values)));
        c.Next();
    };
}

}  // namespace kelvora::middleware
