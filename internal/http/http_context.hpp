#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/http/response_stream.hpp"

namespace kelvora {

// One request as the server hands it over. The body is a view into storage that `owner` keeps alive.
struct HttpRequest {
    std::string method{};
    std::string path{};       // percent-decoded path, without the query
    std::string raw_path{};   // path as sent
    std::string raw_query{};  // without the '?'
    std::vector<std::pair<std::string, std::string>> headers{};
    std::string_view body{};
    std::shared_ptr<const void> owner{};
    std::string remote_address{};  // the peer's IP address as text (the socket's, not a forwarded one)
};

// One response header. Names are constants; values are constants or owned text.
struct HttpHeader {
    std::string_view name;
    std::string_view static_value;  // empty when `value` holds it
    std::string value;

    std::string_view Value() const { return static_value.empty() ? std::string_view(value) : static_value; }
};

// The response under construction: status, headers and body are sent together when the chain ends.
struct HttpResponse {
    int status = 200;
    bool status_written = false;
    std::vector<HttpHeader> headers;
    std::string body;
    bool streamed = false;  // the header went with StartStream; the body goes through the stream
};

// The HTTP layer's request context: the request, its route parameters, the request Context handed to
// every layer below (the guard attaches the caller there), the response, and the position in the
// handler chain.
class HttpContext {
public:
    using Handler = std::function<void(HttpContext&)>;

    HttpContext(HttpRequest request, Context ctx) : request_(std::move(request)), ctx_(std::move(ctx)) {
        // The global chain sets about ten headers on every answer: one allocation instead of five.
        response_.headers.reserve(12);
    }

    // Request.
    std::string_view Method() const { return request_.method; }
    std::string_view Path() const { return request_.path; }
    std::string_view RawQuery() const { return request_.raw_query; }
    std::string_view Body() const { return request_.body; }
    // First value of a header, names compared without regard to case.
    std::optional<std::string_view> Header(std::string_view name) const;
    std::string_view HeaderOr(std::string_view name) const { return Header(name).value_or(std::string_view{}); }
    const HttpRequest& Request() const { return request_; }
    // Route parameter, empty when the route has none of that name.
    std::string_view Param(std::string_view name) const;
    void SetParams(std::vector<std::pair<std::string, std::string>> params) { params_ = std::move(params); }
    // First value of a query parameter, percent-decoded; nullopt when absent.
    std::optional<std::string> Query(std::string_view name) const;
    // The same, counted only when not empty: nullopt for an absent or empty value.
    std::optional<std::string> NonEmptyQuery(std::string_view name) const;

    // Request context.
    const Context& Ctx() const { return ctx_; }
    void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

    // Response.
    // `name` must be a constant; a header of the same name is replaced.
    void SetHeader(std::string_view name, std::string value);
    // Both texts must be constants: nothing is copied.
    void SetStaticHeader(std::string_view name, std::string_view value);
    // The status is fixed by the first call; later calls are ignored.
    void WriteStatus(int status);
    int StatusCode() const { return response_.status; }
    bool StatusWritten() const { return response_.status_written; }
    void Write(std::string_view data) {
        if (!response_.status_written) WriteStatus(response_.status);
        response_.body.append(data);
    }
    HttpResponse& Response() { return response_; }
    // Sends the status and headers set so far (and the body written so far) at once, then the body in
    // pieces through the stream: chunked under HTTP/1.1, ended by closing the connection under HTTP/1.0.
    // A HEAD request gets the header and a stream that is closed already. Once per request.
    std::shared_ptr<ResponseStream> StartStream(StreamOptions options = {});
    bool Streaming() const { return response_.streamed; }
    void SetStreamHost(StreamHost* host) { stream_host_ = host; }

    // Chain.
    void SetChain(const std::vector<Handler>* chain) {
        chain_ = chain;
        index_ = -1;
    }
    // Runs the rest of the chain; returns when it has finished.
    void Next() {
        ++index_;
        while (chain_ != nullptr && index_ < static_cast<int>(chain_->size()) && !aborted_) {
            (*chain_)[static_cast<std::size_t>(index_)](*this);
            ++index_;
        }
    }
    // Stops the chain: no later element runs.
    void Abort() { aborted_ = true; }
    bool IsAborted() const { return aborted_; }

private:
    HttpRequest request_;
    Context ctx_;
    std::vector<std::pair<std::string, std::string>> params_;
    HttpResponse response_;
    StreamHost* stream_host_ = nullptr;
    const std::vector<Handler>* chain_ = nullptr;
    int index_ = -1;
    bool aborted_ = false;
};

}  // namespace kelvora
