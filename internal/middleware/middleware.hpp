#pragma once

#include "internal/router/http_context.hpp"

namespace kelvora::middleware {

// The global chain, in the order the router installs it.
HttpContext::Handler JsonAPI();
HttpContext::Handler CorrelationID();
HttpContext::Handler Recover();
HttpContext::Handler HTTPStatLogger();
HttpContext::Handler PopulateContext();
HttpContext::Handler CORS();

}  // namespace kelvora::middleware
