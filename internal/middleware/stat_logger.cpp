#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "internal/appcontext/context_info.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/middleware/middleware.hpp"
#include "internal/util/http_status.hpp"

namespace kelvora::middleware {

namespace {
// A stream ticket is a credential for as long as it is valid: its value never reaches a line.
constexpr std::string_view kTicketParameter = "ticket=";
constexpr std::string_view kRedacted = "[redacted]";

// The query as logged: each ticket parameter's value replaced; the query itself when it has none.
std::string_view LoggedQuery(std::string_view query, std::string& scratch) {
    if (query.find(kTicketParameter) == std::string_view::npos) return query;
    scratch.clear();
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        if (pair.starts_with(kTicketParameter)) {
            scratch += kTicketParameter;
            scratch += kRedacted;
        } else {
            scratch += pair;
        }
        if (amp == std::string_view::npos) break;
        scratch += '&';
        query.remove_prefix(amp + 1);
    }
    return scratch;
}
}  // namespace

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
        std::string scratch;
        const std::string_view query = LoggedQuery(c.RawQuery(), scratch);
        thread_local fmt::memory_buffer msg;
        msg.clear();
        auto out = std::back_inserter(msg);
        fmt::format_to(out,
                       "CompletedHTTPRequest map[RequestMethod:{} RequestPath:{} RequestURLQueryParam:{} "
                       "ResponseStatusCode:{} ResponseStatusText:{} ResponseTimeTaken:{:.6f}]",
                       c.Method(), c.Path(), query, status, StatusText(status), seconds);
        const auto fields = LogFieldsView(c);
        const logger::LineField method{"Method", std::string_view("HTTPStatLogger")};
        logger::WriteViews(logger::Level::kInfo, std::string_view(msg.data(), msg.size()), fields, &method);
        if (msg.capacity() > 64 * 1024) msg = fmt::memory_buffer();
    };
}

}  // namespace kelvora::middleware
