#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

HttpContext::Handler CORS() {
    return [](HttpContext& c) {
        c.SetStaticHeader("Access-Control-Allow-Origin", "*");
        c.SetStaticHeader("Access-Control-Allow-Credentials", "true");
        c.SetStaticHeader("Access-Control-Allow-Headers",
                          "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, "
                          "Cache-Control, X-Requested-With, X-Correlation-ID");
        c.SetStaticHeader("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE, PATCH");
        c.SetStaticHeader("Access-Control-Expose-Headers", "X-Correlation-ID");
        c.SetStaticHeader("Access-Control-Max-Age", "86400");
        if (c.Method() == "OPTIONS") {
            c.WriteStatus(204);
            c.Abort();
            return;
        }
        c.Next();
    };
}

}  // namespace kelvora::middleware
