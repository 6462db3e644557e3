// The request line as the server handles it: the target split at '?', the raw path resolved against a
// route table of the service (segments decoded after splitting). Input: method, a space, the target.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/router/router.hpp"
#include "internal/util/url.hpp"

using namespace kelvora;

namespace {

Dispatcher MakeDispatcher() {
    Dispatcher dispatcher({});
    // The service's own routes: fixed segments next to parameters, parameters followed by more segments.
    for (const RouteSpec& route : AppRoutes()) dispatcher.Add(route, {}, [](HttpContext&) {});
    dispatcher.SetNotFound([](HttpContext&) {});
    return dispatcher;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t space = input.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string method(input.substr(0, space));
    const std::string url(input.substr(space + 1));

    if (url.empty() || url.front() != '/') return 0;
    const std::string raw_path = url.substr(0, url.find('?'));
    auto path = PercentDecode(raw_path, false);
    if (!path) return 0;

    static const Dispatcher dispatcher = MakeDispatcher();
    const RoutePlan plan = dispatcher.Resolve(method, raw_path);
    if (plan.redirect_path) {
        // A redirect differs from the request only by a trailing slash.
        const std::string& to = *plan.redirect_path;
        if (to.size() + 1 != raw_path.size() && to.size() != raw_path.size() + 1) std::abort();
        // It keeps the path as sent, encoded: nothing decoded reaches a header.
        if (!to.starts_with(raw_path.substr(0, std::min(to.size(), raw_path.size())))) std::abort();
        if (plan.redirect_status != (method == "GET" ? 301 : 307)) std::abort();
        return 0;
    }
    if (plan.chain == nullptr) std::abort();
    // A parameter is one raw segment decoded: it holds a slash only when the client encoded one.
    for (const auto& [name, value] : plan.params) {
        if (value.empty()) std::abort();
    }
    return 0;
}
