/*
 * Decodes and checks text taken from URLs, finds query parameters, and derives an object's key
 * from its URL. The query functions walk the raw pairs with one shared helper and decode
 * afterwards, so an escaped '&' or '=' does not split a pair. The key is found by parsing two URLs
 * into the same normal form and comparing them part by part.
 */
#include "internal/util/url.hpp"

#include <vector>

#include "internal/util/ascii.hpp"

namespace kelvora {

namespace {
int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<std::string> PercentDecode(std::string_view text, bool plus_as_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // Both digits must lie inside the text, so "%4" at the end is refused.
            if (i + 2 >= text.size()) return std::nullopt;
            int hi = Hex(text[i + 1]);
            int lo = Hex(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // The result can be any byte, including NUL or part of invalid UTF-8; callers that
            // need text check it themselves.
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else if (c == '+' && plus_as_space) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

bool ValidUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t n = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F
            // would be a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            // After F0 the lower bound again refuses overlong forms; after F4 the upper bound
            // stops at U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // The remaining count includes the lead byte, so it must exceed the number of continuation
        // bytes.
        if (static_cast<std::size_t>(end - p) <= n) return false;
        if (p[1] < lo || p[1] > hi) return false;
        for (std::size_t i = 2; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += n + 1;
    }
    return true;
}

namespace {
// Calls fn(raw_key, raw_value, has_value) for each non-empty pair until it returns true.
template <class Fn>
void EachPair(std::string_view query, Fn fn) {
    while (!query.empty()) {
        std::size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        // Without '=' the whole pair is the key. The flag tells "a" from "a=", which both have an
        // empty value.
        if (fn(pair.substr(0, eq), raw_value, eq != std::string_view::npos)) return;
    }
}
}  // namespace

// Gives the decoded name of the first parameter whose value holds a NUL or invalid UTF-8, or
// "query" when the name itself does. Here nullopt means that nothing was found.
std::optional<std::string> FirstNonTextQueryParameter(std::string_view query) {
    auto text = [](const std::optional<std::string>& s) {
        return s && s->find('\0') == std::string::npos && ValidUtf8(*s);
    };
    std::optional<std::string> bad;
    EachPair(query, [&](std::string_view raw_key, std::string_view raw_value, bool has_value) {
        auto key = PercentDecode(raw_key, true);
        // A pair with a bad escape is skipped by QueryValue, so no handler reads it.
        if (!key) return false;
        if (!text(key)) {
            bad = "query";
            return true;
        }
        if (!has_value) return false;
        auto value = PercentDecode(raw_value, true);
        // A value with a bad escape is passed over, as QueryValue does not return it either.
        if (value && !text(value)) bad = std::move(key);
        return bad.has_value();
    });
    return bad;
}

std::optional<std::string> QueryValue(std::string_view query, std::string_view name) {
    std::optional<std::string> found;
    EachPair(query, [&](std::string_view raw_key, std::string_view raw_value, bool) {
        auto key = PercentDecode(raw_key, true);
        if (!key || *key != name) return false;
        // A value that does not decode leaves the search running, so "a=%zz&a=1" gives "1" for
        // "a".
        found = PercentDecode(raw_value, true);
        return found.has_value();
    });
    return found;
}

namespace {

struct HttpUrl {
    std::string scheme;
    std::string host;
    std::string port;
    std::vector<std::string> segments;  // decoded; a trailing '/' gives no empty last segment
    bool query_or_fragment = false;
};

std::optional<HttpUrl> ParseHttpUrl(std::string_view text) {
    HttpUrl url;
    const auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    url.scheme = AsciiLowerCopy(text.substr(0, sep));
    if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
    text.remove_prefix(sep + 3);
    const auto end = text.find_first_of("/?#");
    const std::string_view authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end);
    // User information before '@' is refused, so it cannot be taken for part of the host.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    const auto colon = authority.rfind(':');
    // A colon followed by ']' belongs to an IPv6 address: "[::1]" has no port, while "[::1]:8080"
    // has port 8080.
    const bool has_port = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
    url.host = AsciiLowerCopy(has_port ? authority.substr(0, colon) : authority);
    url.port = has_port ? std::string(authority.substr(colon + 1)) : "";
    if (url.host.empty()) return std::nullopt;
    // Filling in the default makes a URL without a port equal to one that spells out 443 or 80.
    if (url.port.empty()) url.port = url.scheme == "https" ? "443" : "80";
    const auto tail = text.find_first_of("?#");
    url.query_or_fragment = tail != std::string_view::npos;
    std::string_view path = text.substr(0, tail);
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view raw = path.substr(0, slash);
        // Splitting comes before decoding, so "a%2Fb" stays one segment that contains a slash.
        auto decoded = PercentDecode(raw, false);
        if (!decoded) return std::nullopt;
        url.segments.push_back(std::move(*decoded));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return url;
}

}  // namespace

// Scheme, host and port must be equal, and the path must start with the base path and the bucket.
// With base path "/files" and bucket "media", the path "/files/media/a/b.png" gives the key
// "a/b.png".
std::optional<std::string> ObjectKeyUnder(std::string_view url, std::string_view host_url, std::string_view bucket) {
    auto file = ParseHttpUrl(url);
    auto base = ParseHttpUrl(host_url);
    if (!file || !base || file->query_or_fragment || base->query_or_fragment) return std::nullopt;
    if (file->scheme != base->scheme || file->host != base->host || file->port != base->port) return std::nullopt;
    std::vector<std::string> prefix = base->segments;
    // A base path ending in two slashes leaves one empty last segment, which would match no
    // ordinary file path.
    if (!prefix.empty() && prefix.back().empty()) prefix.pop_back();
    prefix.emplace_back(bucket);
    // With no segment beyond the bucket there is no key to return.
    if (file->segments.size() <= prefix.size()) return std::nullopt;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (file->segments[i] != prefix[i]) return std::nullopt;
    }
    std::string key;
    for (std::size_t i = prefix.size(); i < file->segments.size(); ++i) {
        const std::string& segment = file->segments[i];
        // A decoded slash would give "a%2Fb" and "a/b" the same key. Empty and dot segments are
        // refused, not resolved, so a key is never a rewritten path.
        if (segment.empty() || segment == "." || segment == ".." || segment.find('/') != std::string::npos ||
            segment.find('\0') != std::string::npos)
            return std::nullopt;
        if (!key.empty()) key += '/';
        key += segment;
    }
    return key;
}

}  // namespace kelvora
