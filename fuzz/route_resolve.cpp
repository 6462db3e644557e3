// The request line as the server handles it: URL split by http_parser, the path percent-decoded, then
// resolved against a route table of the service's shapes. Input: method, a space, the request target.

#include <http_parser.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/router/router.hpp"
#include "internal/util/url.hpp"

using namespace kelvora;

namespace {

// Fixed segments next to parameters, parameters followed by more segments, and the root groups.
constexpr std::pair<std::string_view, std::string_view> kRoutes[] = {
    {"GET", "/health"},
    {"POST", "/api/v1/auth/login"},
    {"GET", "/api/v1/users"},
    {"GET", "/api/v1/users/profile"},
    {"PUT", "/api/v1/users/profile"},
    {"PUT", "/api/v1/users/:id/password"},
    {"POST", "/api/v1/users/profile/avatar"},
    {"PUT", "/api/v1/rbac/roles/:id"},
    {"DELETE", "/api/v1/rbac/roles/:id"},
    {"GET", "/api/v1/letters/incoming"},
    {"GET", "/api/v1/letters/incoming/:id"},
    {"PUT", "/api/v1/letters/discussions/:letter_id/:discussion_id"},
    {"POST", "/api/v1/disposition-routes"},
    {"GET", "/api/v1/disposition-routes/department"},
    {"GET", "/api/v1/disposition-routes/:id"},
    {"PUT", "/api/v1/disposition-routes/:id/active"},
    {"GET", "/api/v1/vote-events/:id/results"},
    {"POST", "/api/v1/votes"},
};

Engine MakeEngine() {
    Engine e({});
    for (const auto& [method, pattern] : kRoutes) e.Add(std::string(method), std::string(pattern), {}, [](HttpContext&) {});
    e.SetNotFound([](HttpContext&) {});
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t space = input.find(' ');
    if (space == std::string_view::npos) return 0;
    const std::string method(input.substr(0, space));
    const std::string url(input.substr(space + 1));

    http_parser_url u;
    http_parser_url_init(&u);
    if (http_parser_parse_url(url.data(), url.size(), method == "CONNECT", &u) != 0) return 0;
    std::string raw_path = "/";
    if ((u.field_set & (1 << UF_PATH)) != 0) raw_path = url.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
    auto path = PercentDecode(raw_path, false);
    if (!path) return 0;

    static const Engine engine = MakeEngine();
    const RoutePlan plan = engine.Resolve(method, *path);
    if (plan.redirect_path) {
        // A redirect differs from the request only by a trailing slash.
        const std::string& to = *plan.redirect_path;
        if (to.size() + 1 != path->size() && to.size() != path->size() + 1) std::abort();
        if (plan.redirect_status != (method == "GET" ? 301 : 307)) std::abort();
        return 0;
    }
    if (plan.chain == nullptr) std::abort();
    for (const auto& [name, value] : plan.params) {
        if (value.empty() || value.find('/') != std::string::npos) std::abort();
    }
    return 0;
}
