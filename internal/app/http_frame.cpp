/*
 * Turns an HttpResponse into HTTP/1.1 bytes, checks parts of a request's framing and charges body
 * bytes to a shared budget. Serialize and SerializeStreamHead both start with AppendHead and
 * differ in how they mark the body's end. Charge takes its bytes through TryTake, and
 * BufferedBody's destructor gives them back.
 */
#include "internal/app/http_frame.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <cctype>
#include <ctime>

#include "internal/util/html.hpp"
#include "internal/util/http_status.hpp"

namespace kelvora::http_frame {

// The reference is to this thread's own string, which a later call on the same thread may rewrite.
const std::string& HttpDate() {
    thread_local std::time_t cached_second = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[64];
        std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        cached.assign(buf, n);
        cached_second = now;
    }
    return cached;
}

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool SafeHeaderText(std::string_view text) {
    // The length is explicit because a view of the bare literal would stop before the NUL.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int CheckTransferCoding(std::string_view list) {
    int chunked = 0;
    bool other = false;
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view token = TrimBlanks(list.substr(0, comma));
        // strncasecmp looks at no more than the token's length, so "chu" would match too without
        // the size check.
        if (strncasecmp(token.data(), "chunked", token.size()) == 0 && token.size() == 7) {
            ++chunked;
        } else if (!token.empty()) {
            other = true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    // Another coding outranks a wrong count: "gzip, chunked" gives 501, while "chunked, chunked"
    // or an empty list gives 400.
    if (other) return 501;
    return chunked == 1 ? 0 : 400;
}

bool OtherHttpVersion(std::string_view bytes) {
    std::size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = bytes.substr(0, eol);
    std::size_t last = line.rfind(' ');
    // Needs two separate spaces, so "GET HTTP/2.0" is not taken for a request line.
    if (last == std::string_view::npos || line.find(' ') == last) return false;
    std::string_view v = line.substr(last + 1);
    return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

namespace {
void AppendHead(std::string& out, const HttpResponse& response) {
    out += "HTTP/1.1 ";
    out += std::to_string(response.status);
    out += ' ';
    out += StatusText(response.status);
    out += "\r\n";
    for (const auto& h : response.headers) {
        out += h.name;
        out += ": ";
        out += h.Value();
        out += "\r\n";
    }
    out += "Date: ";
    out += HttpDate();
    out += "\r\n";
}
}  // namespace

std::string SerializeStreamHead(const HttpResponse& response, bool chunked) {
    std::string out;
    out.reserve(256);
    AppendHead(out, response);
    out += chunked ? "Transfer-Encoding: chunked\r\n\r\n" : "Connection: close\r\n\r\n";
    return out;
}

std::string Serialize(const HttpResponse& response, bool close, bool head) {
    std::string out;
    out.reserve(256 + response.body.size());
    AppendHead(out, response);
    const bool body_allowed = BodyAllowed(response.status);
    if (body_allowed) {
        // A HEAD answer still states the length of the body it leaves out.
        out += "Content-Length: ";
        out += std::to_string(response.body.size());
        out += "\r\n";
    }
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (body_allowed && !head) out += response.body;
    return out;
}

bool RequestBudget::TryTake(std::size_t n) {
    if (limit_ == 0) {
        used_.fetch_add(n, std::memory_order_relaxed);
        return true;
    }
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
        // Testing n first keeps limit_ - n from wrapping. With a limit of 100 and 70 used, 40 is
        // refused, as 70 > 60. A failed exchange reloads used and tests again.
        if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
}

bool RequestBody::reader::Charge(std::size_t n) {
    BufferedBody& b = *body_.data;
    const std::size_t wanted = b.bytes.size() + n;
    if (wanted <= b.charged) return true;
    // Takes just the shortfall: with 900 bytes held, 1000 charged and 200 arriving, 100 more. A
    // refusal leaves charged unchanged, so the destructor returns exactly what was taken.
    if (!b.budget.TryTake(wanted - b.charged)) {
        body_.over_budget = true;
        return false;
    }
    b.charged = wanted;
    return true;
}

}  // namespace kelvora::http_frame
