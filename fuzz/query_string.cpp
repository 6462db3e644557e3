// Query strings of the list endpoints: the raw query as the server hands it to the handlers.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/handler/user_handler.hpp"
#include "internal/http/http_context.hpp"
#include "internal/util/decimal.hpp"
#include "internal/util/url.hpp"

using namespace kelvora;

namespace {

// Every parameter name a list endpoint reads.
constexpr std::string_view kNames[] = {"page",      "limit",  "status",    "q",     "role",
                                       "role_code", "search", "is_active", "active"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);

    for (bool plus_as_space : {false, true}) {
        auto decoded = PercentDecode(raw, plus_as_space);
        // Decoding never lengthens the text.
        if (decoded && decoded->size() > raw.size()) std::abort();
    }
    for (std::string_view name : kNames) {
        if (auto value = QueryValue(raw, name)) {
            if (value->size() > raw.size()) std::abort();
            (void)ParseDecimalInt(*value);
            (void)ParseBoolText(*value);
        }
    }

    HttpRequest request;
    request.method = "GET";
    request.path = "/api/v1/users";
    request.raw_path = request.path;
    request.raw_query = std::string(raw);
    const HttpContext c(std::move(request), Context());
    const ListUsersRequest list = ReadListUsersQuery(c);
    if (list.Search && list.Search->empty()) std::abort();
    return 0;
}
