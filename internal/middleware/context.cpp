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
        Context ctx = c.Ctx();
        for (const auto& [key_name, header] : kHeaders) {
            ctx = WithValue(ctx, key_name, std::string(c.HeaderOr(header)));
        }
        std::string_view locale = c.HeaderOr("x-user-locale");
        if (locale.empty()) locale = c.HeaderOr("accept-language");
        if (locale.empty()) locale = c.HeaderOr("locale");
        ctx = WithValue(ctx, kUserLocale, std::string(locale));
        c.SetCtx(std::move(ctx));
        c.Next();
    };
}

}  // namespace kelvora::middleware
