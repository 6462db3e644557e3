#pragma once

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvora::itest {

namespace json = boost::json;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Read time-out of every client operation; generous, it only bounds a hang.
inline constexpr std::chrono::milliseconds kDefaultIoTimeout{15000};

struct HttpResponse {
    int status = 0;
    std::string reason;
    Headers headers;  // in the order received
    std::string body;
    bool connection_closed = false;  // the server closed the connection after this response

    // First value of the header, names compared without regard to case.
    std::optional<std::string> Header(std::string_view name) const;
    bool HasHeader(std::string_view name) const { return Header(name).has_value(); }
    std::vector<std::string> HeaderValues(std::string_view name) const;
    // The body parsed as JSON; throws std::runtime_error (with the body) when it is not JSON.
    json::value Json() const;
    // Status, headers and body, for assertion messages.
    std::string Describe() const;
};

// A socket connected to 127.0.0.1:port whose every send and receive gives up after `io_limit`, for
// tests that speak raw bytes; -1 (and nothing left open) when the connection fails.
int ConnectLoopback(unsigned short port, std::chrono::seconds io_limit);

// One TCP connection to 127.0.0.1:port. Every read waits at most the time-out.
class HttpConnection {
public:
    // `from`: the local address to connect from (another loopback address such as 127.0.0.2 is another
    // client to the server); empty lets the system choose.
    explicit HttpConnection(unsigned short port, std::chrono::milliseconds timeout = kDefaultIoTimeout,
                            std::string_view from = {});
    ~HttpConnection();
    HttpConnection(HttpConnection&& other) noexcept;
    HttpConnection& operator=(HttpConnection&&) = delete;
    HttpConnection(const HttpConnection&) = delete;

    // Writes all bytes; false when the peer has gone.
    bool Send(std::string_view bytes);
    // Reads one response (skipping 1xx). Throws on time-out or when the connection ends before a response.
    HttpResponse ReadResponse(bool head_request = false);
    // Reads until the peer closes; `closed` is false when the time-out came first.
    struct RawReply {
        std::string text;
        bool closed = false;
    };
    RawReply ReadUntilClose(std::chrono::milliseconds timeout);
    // True when the peer closes (EOF or reset) within the time-out; bytes that arrive meanwhile are dropped.
    bool WaitClosed(std::chrono::milliseconds timeout);
    // Half-closes the sending side.
    void ShutdownWrite();
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

private:
    // Appends what arrives within the time-out; false on EOF/error, throws on time-out.
    bool Fill(std::chrono::steady_clock::time_point deadline);
    bool ReadExact(std::size_t n, std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> ReadLine(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    std::string buffer_;
};

// Builds requests to the server; one keep-alive connection, reopened when the server closed it.
class HttpClient {
public:
    explicit HttpClient(unsigned short port, std::chrono::milliseconds timeout = kDefaultIoTimeout);

    // Sent with every request unless the request sets the same header; e.g. Authorization.
    void SetDefaultHeader(std::string name, std::string value);
    void SetBearer(std::string_view token) { SetDefaultHeader("Authorization", "Bearer " + std::string(token)); }
    void ClearDefaultHeaders() { defaults_.clear(); }

    // A body gets Content-Type application/json unless a Content-Type header is given; POST, PUT and PATCH
    // always send Content-Length.
    HttpResponse Request(std::string_view method, std::string_view target, std::string_view body = {},
                         const Headers& headers = {});
    HttpResponse Get(std::string_view target, const Headers& headers = {}) {
        return Request("GET", target, {}, headers);
    }
    HttpResponse Delete(std::string_view target, const Headers& headers = {}) {
        return Request("DELETE", target, {}, headers);
    }
    HttpResponse Post(std::string_view target, const json::value& body, const Headers& headers = {});
    HttpResponse Put(std::string_view target, const json::value& body, const Headers& headers = {});

    // Sends bytes as they are on a new connection and reads until the server closes it (or the time-out).
    HttpConnection::RawReply SendRaw(std::string_view bytes);
    // A fresh connection for step-by-step exchanges.
    HttpConnection Connect() const { return HttpConnection(port_, timeout_); }

    unsigned short port() const { return port_; }

private:
    unsigned short port_;
    std::chrono::milliseconds timeout_;
    Headers defaults_;
    std::optional<HttpConnection> conn_;
};

// A multipart/form-data body.
class MultipartBody {
public:
    MultipartBody();
    MultipartBody& Field(std::string_view name, std::string_view value);
    MultipartBody& File(std::string_view name, std::string_view filename, std::string_view content_type,
                        std::string_view data);
    // The whole body, closing delimiter included.
    std::string Body() const;
    std::string ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

private:
    std::string boundary_;
    std::string parts_;
};

// "GET /x HTTP/1.1" request text with Host and the given headers (no Connection header unless given).
std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         const Headers& headers);

}  // namespace kelvora::itest
