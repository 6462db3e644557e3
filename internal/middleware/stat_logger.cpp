#include <chrono>

#include <fmt/format.h>

#include "internal/middleware/middleware.hpp"
#include "internal/router/http_context_info.hpp"
#include "internal/util/http_status.hpp"

namespace kelvora::middleware {

HttpContext::Handler HTTPStatLogger() {
    return [](HttpContext& c) {
        if (c.Path() == "/health" || !logger::Enabled(logger::Level::kInfo)) {
            c.Next();
            return;
        }
        auto start = std::chrono::steady_clock::now();
        c.Next();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int status = c.StatusCode();
        logger::NewContextLogger(c, "HTTPStatLogger")
            .Infof("CompletedHTTPRequest {}",
                   logger::FormatMapValues({{"RequestMethod", std::string(c.Method())},
                                            {"RequestPath", std::string(c.Path())},
                                            {"RequestURLQueryParam", std::string(c.RawQuery())},
                                            {"ResponseStatusCode", std::to_string(status)},
                                            {"ResponseStatusText", std::string(StatusText(status))},
                                            {"ResponseTimeTaken", fmt::format("{:.6f}", seconds)}}));
    };
}

}  // namespace kelvora::middleware
