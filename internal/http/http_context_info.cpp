/*
 * Adds a text value by deriving a new Context and installing it in the request.
 */
#include "internal/http/http_context_info.hpp"

namespace kelvora::appcontext {

void setKeyInContext(HttpContext& c, std::string_view name, std::string value) {
    c.SetCtx(WithValue(c.Ctx(), name, std::move(value)));
}

}  // namespace kelvora::appcontext
