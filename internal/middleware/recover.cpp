/*
 * Turns an exception escaping the later chain elements into a logged trace and a 500 answer, so
 * that it does not travel further up. The catch clauses pick the message, and Recovered logs,
 * answers and stops the chain.
 */
#include <execinfo.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "internal/contract/response.hpp"
#include "internal/http/response.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/middleware/middleware.hpp"

namespace kelvora::middleware {

namespace {

std::string Trace(std::string_view what) {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::string trace = "panic: " + std::string(what) + "\n";
    // A null result (out of memory) leaves the trace with its first line only.
    if (char** symbols = backtrace_symbols(frames, n)) {
        for (int i = 0; i < n; ++i) {
            trace += symbols[i];
            trace += '\n';
        }
        // The array and its strings are one malloc block, so a single free releases them all.
        free(symbols);
    }
    return trace;
}

void Recovered(HttpContext& c, std::string_view what) {
    std::string trace = Trace(what);
    logger::NonContext().Errorf(nullptr, "Recovered from panic {}",
                                logger::FormatMapValues({{"error", std::string(what)}, {"stack_trace", trace}}));
    std::string line = trace;
    (void)!write(STDERR_FILENO, line.data(), line.size());
    WriteResponse(c, BuildErrorResponse({NewResponseError(std::string(kCodeUnexpected), "", trace)}), 500);
    c.Abort();
}

}  // namespace

HttpContext::Handler Recover() {
    return [](HttpContext& c) {
        try {
            c.Next();
        } catch (const std::exception& e) {
            Recovered(c, e.what());
        } catch (...) {
            // A thrown value not derived from std::exception has no what() to read.
            Recovered(c, "unknown failure");
        }
    };
}

}  // namespace kelvora::middleware
