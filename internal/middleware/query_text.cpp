/*
 * Screens the query string before later handlers read it; a request without one passes unscanned.
 */
#include "internal/http/response.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/util/url.hpp"

namespace kelvora::middleware {

HttpContext::Handler QueryText() {
    return [](HttpContext& c) {
        if (!c.RawQuery().empty()) {
            // Names only the first offending parameter, even when several are bad.
            if (auto name = FirstNonTextQueryParameter(c.RawQuery())) {
                WriteErrorText(c, 400, "invalid " + *name);
                c.Abort();
                return;
            }
        }
        c.Next();
    };
}

}  // namespace kelvora::middleware
