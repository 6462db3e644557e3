/*
 * Sets the JSON content type before the rest of the chain runs.
 */
#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

HttpContext::Handler JsonAPI() {
    return [](HttpContext& c) {
        c.SetStaticHeader("Content-Type", "application/json");
        c.Next();
    };
}

}  // namespace kelvora::middleware
