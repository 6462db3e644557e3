#include <fmt/format.h>

#include <chrono>

#include "internal/appcontext/context_info.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/middleware/middleware.hpp"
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
        // The message as FormatMapValues renders it (keys in sorted order), built in one buffer that the
        // thread keeps, and the context fields as views: no intermediate strings.
        thread_local fmt::memory_buffer msg;
        msg.clear();
        auto out = std::back_inserter(msg);
        fmt::format_to(out,
                       "CompletedHTTPRequest map[RequestMethod:{} RequestPath:{} RequestURLQueryParam:{} "
                       "ResponseStatusCode:{} ResponseStatusText:{} ResponseTimeTaken:{:.6f}]",
                       c.Method(), c.Path(), c.RawQuery(), status, StatusText(status), seconds);
        const auto fields = LogFieldsView(c);
        const logger::LineField method{"Method", std::string_view("HTTPStatLogger")};
        logger::WriteViews(logger::Level::kInfo, std::string_view(msg.data(), msg.size()), fields, &method);
        if (msg.capacity() > 64 * 1024) msg = fmt::memory_buffer();
    };
}

}  // namespace kelvora::middleware
