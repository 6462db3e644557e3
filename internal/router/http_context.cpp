/*
 * Gives handlers access to one request and its pending response. Lookups are linear scans over the
 * request headers, route parameters and a per-request key/value store, where Set replaces an
 * earlier value of the same key. Response headers go through HeaderSlot, which keeps one entry per
 * name whatever its letter case.
 */
#include "internal/router/http_context.hpp"

#include "internal/util/url.hpp"

namespace kelvora {

namespace {
// Folds ASCII letters only, independent of the locale: "Content-Type" equals "content-type".
bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}
}  // namespace

std::optional<std::string_view> HttpContext::Header(std::string_view name) const {
    for (const auto& [k, v] : request_.headers) {
        if (EqualFold(k, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::string_view HttpContext::Param(std::string_view name) const {
    for (const auto& [k, v] : params_) {
        if (k == name) return v;
    }
    // A missing parameter and an empty one look the same to the caller.
    return {};
}

std::optional<std::string> HttpContext::Query(std::string_view name) const {
    return QueryValue(request_.raw_query, name);
}

void HttpContext::Set(std::string key, StoreValue value) {
    for (auto& [k, v] : store_) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    store_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into the store, so a later Set of the same key changes what it shows.
const StoreValue* HttpContext::Get(std::string_view key) const {
    for (const auto& [k, v] : store_) {
        if (k == key) return &v;
    }
    return nullptr;
}

namespace {
HttpHeader& HeaderSlot(HttpResponse& response, std::string_view name) {
    for (auto& h : response.headers) {
        if (EqualFold(h.name, name)) return h;
    }
    // Reserving on the first header spares regrowth up to twelve.
    if (response.headers.empty()) response.headers.reserve(12);
    response.headers.push_back(HttpHeader{name, {}, {}});
    return response.headers.back();
}
}  // namespace

void HttpContext::SetHeader(std::string_view name, std::string value) {
    HttpHeader& h = HeaderSlot(response_, name);
    // Each setter empties the other one's field, so an entry never holds two values.
    h.static_value = {};
    h.value = std::move(value);
}

void HttpContext::SetStaticHeader(std::string_view name, std::string_view value) {
    HttpHeader& h = HeaderSlot(response_, name);
    h.static_value = value;
    h.value.clear();
}

void HttpContext::WriteStatus(int status) {
    // The first status wins: after 404, a later 200 is ignored.
    if (response_.status_written) return;
    response_.status = status;
    response_.status_written = true;
}

}  // namespace kelvora
