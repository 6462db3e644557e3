/*
 * Looks up request values and builds the response in memory. Headers are kept unique by name, and
 * the first status written stays. StartStream hands that response to the connection's stream host,
 * so status and headers must be set before it.
 */
#include "internal/http/http_context.hpp"

#include "internal/util/ascii.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

// The view points into the stored request, so it must not outlive this context.
std::optional<std::string_view> HttpContext::Header(std::string_view name) const {
    for (const auto& [k, v] : request_.headers) {
        if (EqualsIgnoreCase(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string_view HttpContext::Param(std::string_view name) const {
    for (const auto& [k, v] : params_) {
        if (k == name) return v;
    }
    return {};
}

std::optional<std::string> HttpContext::Query(std::string_view name) const {
    return QueryValue(request_.raw_query, name);
}

std::optional<std::string> HttpContext::NonEmptyQuery(std::string_view name) const {
    auto value = Query(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

namespace {
// Finds the header of that name or appends an empty one. The reference is good only until the next
// header is added, and the name is kept as a view.
HttpHeader& HeaderSlot(HttpResponse& response, std::string_view name) {
    for (auto& h : response.headers) {
        if (EqualsIgnoreCase(h.name, name)) return h;
    }
    if (response.headers.empty()) response.headers.reserve(12);
    response.headers.push_back(HttpHeader{name, {}, {}});
    return response.headers.back();
}
}  // namespace

void HttpContext::SetHeader(std::string_view name, std::string value) {
    HttpHeader& h = HeaderSlot(response_, name);
    // HttpHeader::Value() prefers a non-empty static value, so an old one left here would hide the
    // new text.
    h.static_value = {};
    h.value = std::move(value);
}

void HttpContext::SetStaticHeader(std::string_view name, std::string_view value) {
    HttpHeader& h = HeaderSlot(response_, name);
    h.static_value = value;
    h.value.clear();
}

std::shared_ptr<ResponseStream> HttpContext::StartStream(StreamOptions options) {
    // A second call, or a context without a host, gets a closed stream rather than null, so
    // callers can use the result unchecked.
    if (response_.streamed || stream_host_ == nullptr) return ClosedStream();
    if (!response_.status_written) WriteStatus(response_.status);
    response_.streamed = true;
    return stream_host_->OpenStream(response_, options);
}

void HttpContext::WriteStatus(int status) {
    if (response_.status_written) return;
    response_.status = status;
    response_.status_written = true;
}

}  // namespace kelvora
