/*
 * Speaks HTTP/1.1 over plain loopback sockets, so that integration tests can control and inspect
 * what goes over the wire. A client call merges default headers into the request, builds its text
 * and sends it on a kept connection, which is replaced when needed. Replies pass through one
 * receive buffer per connection: Fill appends what the socket delivers, ReadLine and ReadExact
 * wait until enough is there, and ReadResponse cuts the status line, headers and body off the
 * front. Bytes beyond one reply stay buffered for the next read, so replies come out in the order
 * the server sent them.
 */
#include "integration/support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

namespace kelvora::itest {
namespace {

using Clock = std::chrono::steady_clock;

// The connection ended before the first byte of a response: a reused keep-alive connection may be retried.
struct ClosedBeforeResponse : std::runtime_error {
    // Deriving from runtime_error lets other callers treat this as an ordinary failure, while
    // HttpClient::Request catches it by its own type to decide on a retry.
    ClosedBeforeResponse() : std::runtime_error("connection closed before a response arrived") {}
};

bool IEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // tolower is undefined for negative values, which a plain char above 0x7F can have, hence
        // the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool IContains(std::string_view haystack, std::string_view needle) {
    if (needle.size() > haystack.size()) return false;
    // The last start tried is the difference of the sizes: for "keep-alive, close" (17 characters)
    // and "close" that is 12, where the match is found.
    for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
        if (IEquals(haystack.substr(i, needle.size()), needle)) return true;
    }
    return false;
}

// The result is a view into the caller's text, which must outlive it; text of blanks only gives an
// empty view.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// Clamped at zero because poll takes a negative time-out as "wait for ever". With zero, poll still
// reports data that has already arrived, so a deadline just passed does not hide it.
int RemainingMs(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

bool HasHeader(const Headers& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (IEquals(k, name)) return true;
    }
    return false;
}

}  // namespace

// ---- HttpResponse ----

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (IEquals(k, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> HttpResponse::HeaderValues(std::string_view name) const {
    std::vector<std::string> out;
    // A repeated header such as Set-Cookie gives one entry per line received, in that order; no
    // match gives an empty vector.
    for (const auto& [k, v] : headers) {
        if (IEquals(k, name)) out.push_back(v);
    }
    return out;
}

json::value HttpResponse::Json() const {
    json::parse_options options;
    // Boost.JSON stops at a nesting depth of 32 by default, so deeply nested replies need the
    // higher limit.
    options.max_depth = 10000;
    boost::system::error_code ec;
    json::value value = json::parse(body, ec, {}, options);
    if (ec) throw std::runtime_error("response body is not JSON (" + ec.message() + "): " + Describe());
    return value;
}

std::string HttpResponse::Describe() const {
    std::string out = std::to_string(status) + " " + reason + "\n";
    for (const auto& [k, v] : headers) out += k + ": " + v + "\n";
    out += "\n";
    // A body of 4000 bytes is shown whole; one of 5000 is cut to its first 4000 and marked with
    // "...".
    out += body.size() > 4000 ? body.substr(0, 4000) + "..." : body;
    return out;
}

// On success the caller owns the descriptor and has to close it.
int ConnectLoopback(unsigned short port, std::chrono::seconds io_limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Set before connecting, because on Linux the send time-out bounds connect as well. A limit of
    // zero seconds would mean no limit at all.
    timeval limit{static_cast<time_t>(io_limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// ---- HttpConnection ----

HttpConnection::HttpConnection(unsigned short port, std::chrono::milliseconds timeout, std::string_view from)
    : timeout_(timeout) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    // Port 0 in the local address leaves the choice of source port to the system; only the address
    // is fixed. The bind has to come before connect, which would otherwise pick the source address
    // itself.
    if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, std::string(from).c_str(), &local.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            const int err = errno;
            Close();
            throw std::runtime_error("bind to " + std::string(from) + ": " + std::strerror(err));
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        // Closing the socket may overwrite errno, so it is saved first. Close is called by hand
        // because the destructor does not run for an object whose constructor throws.
        const int err = errno;
        Close();
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(err));
    }
    // Without this, Nagle's algorithm may hold back a small write until earlier data is
    // acknowledged, which would distort tests that send a request in pieces.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpConnection::~HttpConnection() { Close(); }

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// the new object. Bytes already received move along with it.
HttpConnection::HttpConnection(HttpConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), timeout_(other.timeout_), buffer_(std::move(other.buffer_)) {}

// May be called repeatedly, since the descriptor is reset to -1. Received bytes stay in buffer_
// and can still be read.
void HttpConnection::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// The peer sees the end of the input, while its reply can still be read here.
void HttpConnection::ShutdownWrite() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

bool HttpConnection::Send(std::string_view bytes) {
    if (fd_ < 0) return false;
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the whole test process.
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, static_cast<int>(timeout_.count())) <= 0) return false;
                continue;
            }
            return false;
        }
        // send may accept only part of the data: if 1000 of 3000 bytes went out, the loop goes on
        // with the remaining 2000.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The three outcomes matter to callers: true means at least one byte was added, false means the
// connection has ended, and an exception means the deadline passed. An interrupted call is
// repeated against the same deadline, so signals do not lengthen the wait.
bool HttpConnection::Fill(Clock::time_point deadline) {
    if (fd_ < 0) return false;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, RemainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) throw std::runtime_error("timed out waiting for the server's response");
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
}

// Only waits and consumes nothing: callers take their n bytes from the front of buffer_ and erase
// them, leaving any surplus for the next read.
bool HttpConnection::ReadExact(std::size_t n, Clock::time_point deadline) {
    while (buffer_.size() < n) {
        if (!Fill(deadline)) return false;
    }
    return true;
}

// Accepts both CRLF and a bare LF as line end. When the connection ends first, the unfinished line
// stays in buffer_, where ReadResponse picks it up for its error message.
std::optional<std::string> HttpConnection::ReadLine(Clock::time_point deadline) {
    for (;;) {
        const auto pos = buffer_.find('\n');
        if (pos != std::string::npos) {
            std::string line = buffer_.substr(0, pos);
            buffer_.erase(0, pos + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        if (!Fill(deadline)) return std::nullopt;
    }
}

HttpResponse HttpConnection::ReadResponse(bool head_request) {
    // One deadline covers the whole reply, including any 1xx replies before it, so a server that
    // trickles bytes cannot stretch the wait.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
        // Only a close with nothing buffered counts as "before a response"; once part of a status
        // line has arrived, the failure is an ordinary error and Request does not retry.
        if (buffer_.empty() && !Fill(deadline)) throw ClosedBeforeResponse();
        auto status_line = ReadLine(deadline);
        if (!status_line) throw std::runtime_error("connection closed inside the status line: " + buffer_);
        HttpResponse response;
        // "HTTP/1.1 200 OK"
        const auto sp1 = status_line->find(' ');
        if (!status_line->starts_with("HTTP/") || sp1 == std::string::npos) {
            throw std::runtime_error("not an HTTP status line: " + *status_line);
        }
        const auto sp2 = status_line->find(' ', sp1 + 1);
        // For "HTTP/1.1 200 OK" sp1 is 8 and sp2 is 12, so three characters from index 9 are
        // taken. Without a reason phrase sp2 is npos, and the then huge length makes substr run to
        // the end of the line.
        response.status = std::stoi(status_line->substr(sp1 + 1, sp2 - sp1 - 1));
        response.reason = sp2 == std::string::npos ? "" : status_line->substr(sp2 + 1);
        const bool http10 = status_line->starts_with("HTTP/1.0");
        for (;;) {
            auto line = ReadLine(deadline);
            if (!line) throw std::runtime_error("connection closed inside the headers");
            if (line->empty()) break;
            const auto colon = line->find(':');
            if (colon == std::string::npos) throw std::runtime_error("bad header line: " + *line);
            response.headers.emplace_back(line->substr(0, colon),
                                          std::string(Trim(std::string_view(*line).substr(colon + 1))));
        }
        // An interim reply has no body, so the next status line follows directly in the buffer.
        if (response.status >= 100 && response.status < 200) continue;

        const auto connection = response.Header("Connection");
        // HTTP/1.1 connections persist unless "close" is given; HTTP/1.0 ones end unless
        // "keep-alive" is given.
        response.connection_closed = (connection && IContains(*connection, "close")) ||
                                     (http10 && !(connection && IContains(*connection, "keep-alive")));
        const auto te = response.Header("Transfer-Encoding");
        const auto length = response.Header("Content-Length");
        // These replies may carry a Content-Length without any body following; waiting for those
        // bytes would run into the time-out. This test must therefore come before the framing
        // headers, of which Transfer-Encoding takes precedence over Content-Length.
        if (head_request || response.status == 204 || response.status == 304) {
            // no body
        } else if (te && IContains(*te, "chunked")) {
            for (;;) {
                auto size_line = ReadLine(deadline);
                if (!size_line) throw std::runtime_error("connection closed inside a chunked body");
                // Parsing stops at the first character that is not a hex digit, so an extension is
                // ignored: "1a;x=y" gives 26.
                const std::size_t size = std::stoul(*size_line, nullptr, 16);
                if (size == 0) {
                    while (true) {  // trailers
                        auto trailer = ReadLine(deadline);
                        if (!trailer || trailer->empty()) break;
                    }
                    break;
                }
                // The two extra bytes are the CRLF after the chunk data; they are waited for and
                // erased with it, so that the next ReadLine starts at a size line.
                if (!ReadExact(size + 2, deadline)) throw std::runtime_error("connection closed inside a chunk");
                response.body.append(buffer_, 0, size);
                buffer_.erase(0, size + 2);
            }
        } else if (length) {
            const std::size_t size = std::stoul(*length);
            if (!ReadExact(size, deadline)) {
                throw std::runtime_error("connection closed after " + std::to_string(buffer_.size()) + " of " +
                                         std::to_string(size) + " body bytes");
            }
            response.body = buffer_.substr(0, size);
            buffer_.erase(0, size);
        } else {
            // With no framing header the body runs until the server closes, so the connection
            // cannot be used again.
            while (Fill(deadline)) {
            }
            response.body = std::move(buffer_);
            buffer_.clear();
            response.connection_closed = true;
        }
        if (response.connection_closed) Close();
        return response;
    }
}

// The time-out, which Fill reports by throwing, is an expected result here and becomes closed =
// false. Whatever arrived before it is still returned, and the connection then stays open for
// further use.
HttpConnection::RawReply HttpConnection::ReadUntilClose(std::chrono::milliseconds timeout) {
    RawReply reply;
    const auto deadline = Clock::now() + timeout;
    try {
        while (Fill(deadline)) {
        }
        reply.closed = true;
    } catch (const std::runtime_error&) {
        reply.closed = false;
    }
    reply.text = std::move(buffer_);
    buffer_.clear();
    if (reply.closed) Close();
    return reply;
}

bool HttpConnection::WaitClosed(std::chrono::milliseconds timeout) {
    auto reply = ReadUntilClose(timeout);
    return reply.closed;
}

// ---- HttpClient ----

HttpClient::HttpClient(unsigned short port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}

// An existing entry keeps its position and spelling and only gets the new value, so no name occurs
// twice.
void HttpClient::SetDefaultHeader(std::string name, std::string value) {
    for (auto& [k, v] : defaults_) {
        if (IEquals(k, name)) {
            v = std::move(value);
            return;
        }
    }
    defaults_.emplace_back(std::move(name), std::move(value));
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers) {
    std::string out;
    out.reserve(256 + body.size());
    out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
    if (!HasHeader(headers, "Host")) out += "Host: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers) out.append(k).append(": ").append(v).append("\r\n");
    // A POST with an empty body thus sends "Content-Length: 0", while a GET without a body sends
    // none. With a Transfer-Encoding header the body goes out as given, so the caller must supply
    // the chunk framing.
    const bool wants_length = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (wants_length && !HasHeader(headers, "Content-Length") && !HasHeader(headers, "Transfer-Encoding")) {
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    out += "\r\n";
    out.append(body);
    return out;
}

HttpResponse HttpClient::Request(std::string_view method, std::string_view target, std::string_view body,
                                 const Headers& headers) {
    Headers all = headers;
    for (const auto& [k, v] : defaults_) {
        if (!HasHeader(headers, k)) all.emplace_back(k, v);
    }
    if (!body.empty() && !HasHeader(all, "Content-Type")) all.emplace_back("Content-Type", "application/json");
    const std::string request = BuildRequest(method, target, body, all);
    for (int attempt = 0;; ++attempt) {
        // Recorded before connecting, since only a failure on an older connection may be retried.
        // The second attempt opens a new connection, so a second failure reaches the caller.
        const bool reused = conn_.has_value() && conn_->IsOpen();
        if (!reused) conn_.emplace(port_, timeout_);
        try {
            if (!conn_->Send(request)) throw ClosedBeforeResponse();
            HttpResponse response = conn_->ReadResponse(method == "HEAD");
            if (response.connection_closed) conn_.reset();
            return response;
        } catch (const ClosedBeforeResponse&) {
            conn_.reset();
            // The server may close an idle keep-alive connection just as we reuse it.
            if (!reused || attempt > 0) throw;
        } catch (...) {
            // After a time-out or malformed reply, leftover bytes could be taken for the answer to
            // the next request, so the connection is dropped.
            conn_.reset();
            throw;
        }
    }
}

// The serialised text is never empty (a JSON null gives "null"), so Request adds its default
// Content-Type.
HttpResponse HttpClient::Post(std::string_view target, const json::value& body, const Headers& headers) {
    return Request("POST", target, json::serialize(body), headers);
}

HttpResponse HttpClient::Put(std::string_view target, const json::value& body, const Headers& headers) {
    return Request("PUT", target, json::serialize(body), headers);
}

HttpConnection::RawReply HttpClient::SendRaw(std::string_view bytes) {
    HttpConnection conn(port_, timeout_);
    // The result is not checked: a server may answer and close before taking all the bytes, and
    // that answer is still collected.
    conn.Send(bytes);
    return conn.ReadUntilClose(timeout_);
}

// ---- MultipartBody ----

MultipartBody::MultipartBody() {
    std::random_device rd;
    // Random digits make it very unlikely that the boundary occurs in the data, which is not
    // searched for it.
    boundary_ = "kelvora-boundary-" + std::to_string(rd()) + std::to_string(rd());
}

// Each part brings its own opening delimiter and ends in CRLF, so parts can be appended in any
// number and order.
MultipartBody& MultipartBody::Field(std::string_view name, std::string_view value) {
    parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n";
    parts_.append(value).append("\r\n");
    return *this;
}

MultipartBody& MultipartBody::File(std::string_view name, std::string_view filename, std::string_view content_type,
                                   std::string_view data) {
    parts_ += "--" + boundary_ + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
              std::string(filename) + "\"\r\n";
    if (!content_type.empty()) parts_ += "Content-Type: " + std::string(content_type) + "\r\n";
    parts_ += "\r\n";
    parts_.append(data).append("\r\n");
    return *this;
}

// The closing delimiter is added to a copy, so more parts may follow after a call.
std::string MultipartBody::Body() const { return parts_ + "--" + boundary_ + "--\r\n"; }

}  // namespace kelvora::itest
