#include "internal/app/http_connection.hpp"

#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <boost/beast/http/error.hpp>

#include "internal/app/http_stream.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/util/fiber.hpp"
#include "internal/util/html.hpp"
#include "internal/util/http_status.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace http_frame;

namespace {
// Kept while a connection waits for its response, so a flood of pipelined bytes cannot grow memory.
constexpr std::size_t kMaxPendingBytes = 1u << 20;
constexpr std::size_t kShrinkAbove = 16u << 10;
// Bytes of a header still arriving that a connection holds without charging the server's budget: every
// usual header fits, so only a large one touches the shared counter.
constexpr std::size_t kHeaderAllowance = 64u << 10;
// After a body this large the allocator is asked to hand freed memory back.
constexpr std::size_t kTrimAfterBody = 256u << 10;
constexpr auto kLingerTime = std::chrono::seconds(2);

std::int64_t Ticks() { return HttpConnection::Clock::now().time_since_epoch().count() | 1; }
}  // namespace

HttpConnection::HttpConnection(HttpServer::Impl& server, asio::io_context& io, tcp::socket socket)
    : server_(server), io_(io), strand_(asio::make_strand(io)), socket_(std::move(socket)), timer_(strand_) {
    error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    if (auto peer = socket_.remote_endpoint(ec); !ec) {
        auto address = peer.address();
        if (address.is_v6() && address.to_v6().is_v4_mapped()) {
            address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
        }
        remote_address_ = address.to_string();
    }
    waiting_since_.store(Ticks(), std::memory_order_relaxed);
}

void HttpConnection::Start() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->state_ == State::kClosed) return;  // made room for another before it began
        // Idle from the start, waiting since it was accepted: the time this runs on its thread would put
        // the connections of one address out of the order they came in.
        self->ArmTimer(self->server_.options.header_timeout);
        self->Read();
    });
}

void HttpConnection::CloseIfIdle() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        if (self->state_ == State::kIdle && self->in_pos_ == self->in_.size()) self->Close();
        if (self->stream_) self->DrainStream();
        if (self->server_.drain_checks.fetch_sub(1) == 1) self->server_.Notify();
    });
}

void HttpConnection::Evict() {
    asio::dispatch(strand_, [self = shared_from_this()] {
        const bool waiting =
            self->state_ == State::kIdle || (self->state_ == State::kReading && !self->header_checked_);
        if (!waiting) return;
        self->server_.stats.connections_refused.fetch_add(1, std::memory_order_relaxed);
        self->Close();
    });
}

void HttpConnection::ForceClose() {
    asio::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
}

// ---- time-outs ----

// Moves the connection's deadline. The timer never waits longer than the shortest time-out, so a later
// deadline needs no system call and a busy keep-alive connection costs no timer work per request.
void HttpConnection::ArmTimer(Clock::duration d) {
    deadline_ = Clock::now() + d;
    if (timer_pending_ && timer_expiry_ <= deadline_) return;
    StartTimer();
}

void HttpConnection::StartTimer() {
    const HttpServerOptions& o = server_.options;
    const Clock::duration cap = std::min(
        {Clock::duration(o.header_timeout), Clock::duration(o.body_timeout), Clock::duration(o.write_timeout)});
    timer_expiry_ = std::min(deadline_, Clock::now() + cap);
    timer_pending_ = true;
    timer_.expires_at(timer_expiry_);  // cancels an earlier wait, whose handler then sees the abort
    timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
}

void HttpConnection::OnTimer(const error_code& ec) {
    if (ec) return;  // cancelled: closed, or a newer wait replaced this one
    timer_pending_ = false;
    if (state_ == State::kClosed || (state_ == State::kHandling && !stream_)) return;  // Respond re-arms
    // A stream waiting for its producer has no time limit; a write of it that makes no progress has.
    if (stream_ && !writing_) return;
    if (Clock::now() < deadline_) {
        StartTimer();
        return;
    }
    if (stream_) {
        server_.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
        stream_end_ = StreamEnd::kFailed;
        Close();
        return;
    }
    if (state_ == State::kReading) {
        // A request begun and not finished in time is told so before the connection closes.
        server_.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
        Refuse(408);
        return;
    }
    if (state_ != State::kLingering) server_.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
    Close();
}

// ---- reading ----

void HttpConnection::Read() {
    if (state_ == State::kClosed || reading_) return;
    if (peer_done_sending_) {
        // Nothing more will arrive: a request not yet whole never will.
        if (state_ == State::kIdle || state_ == State::kReading || state_ == State::kLingering) Close();
        return;
    }
    reading_ = true;
    socket_.async_read_some(
        asio::buffer(chunk_),
        asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->reading_ = false;
            self->OnRead(ec, n);
        }));
}

void HttpConnection::OnRead(const error_code& ec, std::size_t n) {
    switch (state_) {
        case State::kClosed:
        case State::kClosing:  // the last answer is on its way; what the peer sends now is not read
            return;
        case State::kLingering:
            lingered_ += n;
            if (ec || lingered_ > server_.options.max_body_bytes) {
                Close();
                return;
            }
            Read();
            return;
        case State::kHandling:
        case State::kResponding:
        case State::kStreaming:
            if (ec == asio::error::eof) {
                // A half-close after the request: the peer still reads, so the work goes on and is answered.
                peer_done_sending_ = true;
                return;
            }
            if (ec) {
                // The answer has no one to go to: cancel the work, close once it is done.
                peer_gone_ = true;
                if (cancel_) cancel_->Cancel();
                // A stream's producer learns it from the stream.
                if (stream_) Close();
                return;
            }
            in_.append(chunk_.data(), n);
            if (in_.size() - in_pos_ < kMaxPendingBytes) Read();
            return;
        case State::kIdle:
        case State::kReading:
            if (ec) {
                Close();
                return;
            }
            in_.append(chunk_.data(), n);
            if (state_ == State::kReading && header_checked_) {
                // A body's deadline is a pause between its bytes, not its whole length.
                ArmTimer(server_.options.body_timeout);
            } else if (!ChargeHeaderBytes(in_.size() > kHeaderAllowance ? in_.size() - kHeaderAllowance : 0)) {
                Refuse(503);
                return;
            }
            Parse();
            return;
    }
}

bool HttpConnection::ChargeHeaderBytes(std::size_t n) {
    if (n > header_charged_) {
        if (!server_.request_budget.TryTake(n - header_charged_)) return false;
    } else {
        server_.request_budget.Give(header_charged_ - n);
    }
    header_charged_ = n;
    return true;
}

void HttpConnection::EnterIdle(Clock::duration timeout) {
    state_ = State::kIdle;
    routed_ = false;
    waiting_since_.store(Ticks(), std::memory_order_relaxed);
    ArmTimer(timeout);
}

void HttpConnection::BeginRequest() {
    state_ = State::kReading;
    server_.RequestStarted();
    counted_ = true;
    // The header's deadline counts from the request's first byte.
    ArmTimer(server_.options.header_timeout);
    parser_.emplace();
    parser_->header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
    parser_->body_limit(server_.options.max_body_bytes);
    parser_->get().body().data = std::make_shared<BufferedBody>(server_.request_budget);
    req_begin_ = in_pos_;
    header_checked_ = false;
    routed_ = false;
    early_ = false;
    peer_gone_ = false;
    request_ = HttpRequest{};
    plan_ = RoutePlan{};
}

// Feeds buffered bytes to the parser until a request is complete, more bytes are needed or it fails.
void HttpConnection::Parse() {
    while (state_ == State::kIdle || state_ == State::kReading) {
        if (in_pos_ == in_.size()) {
            if (state_ == State::kIdle && server_.draining.load()) {
                Close();
                return;
            }
            Compact();
            Read();
            return;
        }
        if (state_ == State::kIdle) {
            // Empty lines before a request line are ignored (RFC 9112 2.2).
            if (in_.compare(in_pos_, 2, "\r\n") == 0) {
                in_pos_ += 2;
                continue;
            }
            BeginRequest();
        }
        error_code ec;
        std::size_t used = 0;
        try {
            used = parser_->put(asio::buffer(in_.data() + in_pos_, in_.size() - in_pos_), ec);
        } catch (const std::length_error&) {
            // Beast keeps a field name or value in at most 64 KiB.
            Refuse(431);
            return;
        }
        in_pos_ += used;
        if (ec == http::error::need_more) {
            Compact();
            Read();
            return;
        }
        if (ec) {
            Refuse(StatusFor(ec));
            return;
        }
        if (parser_->is_header_done() && !header_checked_) {
            header_checked_ = true;
            waiting_since_.store(0, std::memory_order_relaxed);
            (void)ChargeHeaderBytes(0);
            if (!CheckHeader()) return;
            if (early_) {
                Dispatch();
                return;
            }
            ArmTimer(server_.options.body_timeout);
        }
        if (parser_->is_done()) {
            Dispatch();
            return;
        }
        if (used == 0) {
            Compact();
            Read();
            return;
        }
    }
}

// Drops consumed bytes; the header section of a request being read stays for CheckHeader.
void HttpConnection::Compact() {
    std::size_t keep_from = in_pos_;
    if (state_ == State::kReading && !header_checked_) keep_from = req_begin_;
    if (keep_from == 0) return;
    if (keep_from == in_.size()) {
        in_.clear();
    } else {
        in_.erase(0, keep_from);
    }
    in_pos_ -= keep_from;
    req_begin_ -= std::min(req_begin_, keep_from);
}

int HttpConnection::StatusFor(const error_code& ec) const {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return parser_->get().body().over_budget ? 503 : 413;
    if (ec == http::error::bad_version && OtherHttpVersion(std::string_view(in_).substr(req_begin_))) return 505;
    return 400;
}

// Header-only rules, the route and its body limit; false after refusing the request.
bool HttpConnection::CheckHeader() {
    auto& req = parser_->get();
    if (req.version() != 10 && req.version() != 11) return Refuse(505);
    // Folded field lines are refused (RFC 9112 5.2): a proxy in front may read them otherwise.
    std::string_view head = std::string_view(in_).substr(req_begin_, in_pos_ - req_begin_);
    for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
         at = head.find('\n', at + 1)) {
        if (head[at + 1] == ' ' || head[at + 1] == '\t') return Refuse(400);
    }
    int lengths = 0;
    int hosts = 0;
    std::string codings;
    bool expect_continue = false;
    bool bearer = false;
    request_.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
    for (const auto& field : req) {
        std::string_view name = field.name_string();
        std::string_view value = field.value();
        switch (field.name()) {
            case http::field::content_length:
                // Beast takes "5, 5"; a list is no length here.
                if (++lengths > 1 || value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
                    return Refuse(400);
                }
                break;
            case http::field::transfer_encoding:
                if (!codings.empty()) codings += ',';
                codings += value;
                break;
            case http::field::host:
                ++hosts;
                break;
            case http::field::expect:
                expect_continue = strcasecmp(std::string(TrimBlanks(value)).c_str(), "100-continue") == 0;
                break;
            case http::field::authorization:
                bearer = BearerToken(value).has_value();
                break;
            default:
                break;
        }
        request_.headers.emplace_back(std::string(name), std::string(value));
    }
    // RFC 9112 3.2: an HTTP/1.1 request has exactly one Host, any request at most one.
    if (hosts > 1 || (hosts == 0 && req.version() == 11)) return Refuse(400);
    if (!codings.empty()) {
        if (int status = CheckTransferCoding(codings); status != 0) return Refuse(status);
    }

    request_.remote_address = remote_address_;
    request_.method = std::string(req.method_string());
    std::string_view target = req.target();
    if (target.starts_with("http://") || target.starts_with("https://")) {
        std::size_t slash = target.find('/', target.find("//") + 2);
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || target.front() != '/') return Refuse(400);
    if (std::size_t hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    std::size_t question = target.find('?');
    request_.raw_path = std::string(target.substr(0, question));
    if (question != std::string_view::npos) request_.raw_query = std::string(target.substr(question + 1));
    auto path = PercentDecode(request_.raw_path, false);
    if (!path) return Refuse(400);
    request_.path = std::move(*path);
    // A chunked body in HTTP/1.0 cannot be framed by every hop behind it: no second request on it.
    keep_alive_ = req.keep_alive() && !(req.version() == 10 && parser_->chunked());
    head_ = req.method() == http::verb::head;
    http11_ = req.version() == 11;

    plan_ = server_.dispatcher.Resolve(request_.method, request_.raw_path);
    routed_ = true;
    const bool keep = plan_.body_limit != 0 && !plan_.redirect_path;
    const std::size_t limit = keep ? plan_.body_limit : server_.options.max_body_bytes;
    auto length = parser_->content_length();
    if (length && *length > limit) return Refuse(413);
    auto& body = parser_->get().body();
    body.discard = !keep;
    if (parser_->chunked()) parser_->body_limit(limit);
    parser_->eager(true);

    const bool body_expected = parser_->chunked() || (length && *length > 0);
    if (!body_expected) return true;
    // Refused on what the header shows: answered without the body, which is then not read.
    if ((plan_.guarded && !bearer) || (expect_continue && req.version() == 11 && !keep)) {
        early_ = true;
        return true;
    }
    if (keep && length) {
        // Charged and sized once, from a length the limit has already passed.
        if (!server_.request_budget.TryTake(*length)) return Refuse(503);
        body.data->charged = *length;
        body.data->bytes.reserve(*length);
    }
    // A client that sent its body already needs no go-ahead.
    if (expect_continue && req.version() == 11 && in_pos_ == in_.size()) Send("HTTP/1.1 100 Continue\r\n\r\n");
    return true;
}

// Answers a request the frame refuses and closes; always false, for CheckHeader's callers.
bool HttpConnection::Refuse(int status) {
    if (status == 413 || status == 503) {
        server_.stats.requests_refused.fetch_add(1, std::memory_order_relaxed);
    } else if (status != 408) {
        server_.stats.parse_errors.fetch_add(1, std::memory_order_relaxed);
    }
    parser_.reset();
    state_ = State::kClosing;
    ArmTimer(server_.options.write_timeout);
    Send(Serialize(server_.dispatcher.FrameAnswer(status, routed_ ? &plan_ : nullptr), true, false));
    return false;
}

// ---- handling ----

void HttpConnection::Dispatch() {
    server_.stats.requests.fetch_add(1, std::memory_order_relaxed);
    std::shared_ptr<BufferedBody> body = std::move(parser_->get().body().data);
    parser_.reset();
    body_size_ = body->bytes.size();
    request_.body = body->bytes;
    request_.owner = std::move(body);
    state_ = State::kHandling;
    Compact();

    if (plan_.redirect_path) {
        Redirect();
        return;
    }

    handler_deadline_ = Clock::now() + server_.options.write_timeout;
    cancel_ = std::make_shared<CancelFlag>();
    auto http = std::make_shared<HttpContext>(std::move(request_), Context::WithCancel(cancel_));
    http->SetStreamHost(this);
    http->SetParams(std::move(plan_.params));
    http->SetChain(plan_.chain);
    auto run = [self = shared_from_this(), http] {
        http->Next();
        // Posted, not run here: the connection's own work never runs on a fiber's stack.
        asio::post(self->strand_, [self, http]() mutable {
            self->Respond(http->Response());
            http.reset();
        });
    };
    switch (plan_.execution) {
        case Execution::kInline:
            http->Next();
            if (http->Streaming()) {
                // Behind the stream's header, which OpenStream posted.
                asio::post(strand_, [self = shared_from_this(), http] { self->Respond(http->Response()); });
                return;
            }
            Respond(http->Response());
            return;
        case Execution::kFiber:
            // Watch the socket meanwhile, so a client that goes away cancels the work.
            if (!early_) Read();
            fiber::Start(io_, std::move(run));
            return;
        case Execution::kWorker:
            asio::post(*server_.workers, std::move(run));
            if (!early_) Read();
            return;
    }
}

void HttpConnection::Redirect() {
    // Built from the raw path, so nothing the client encoded comes back decoded.
    std::string location = *plan_.redirect_path;
    if (!request_.raw_query.empty()) location += "?" + request_.raw_query;
    HttpResponse response = server_.dispatcher.FrameAnswer(plan_.redirect_status, &plan_);
    if (request_.method == "GET" || request_.method == "HEAD") {
        response.headers.push_back(HttpHeader{"Content-Type", "text/html; charset=utf-8", {}});
        response.body =
            fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(plan_.redirect_status));
    }
    response.headers.insert(response.headers.begin(), HttpHeader{"Location", {}, std::move(location)});
    Respond(response);
}

void HttpConnection::Respond(const HttpResponse& response) {
    cancel_.reset();
    if (body_size_ >= kTrimAfterBody) server_.trimmer.Request();
    body_size_ = 0;
    if (state_ == State::kClosed) {
        FinishRequest();
        return;
    }
    if (response.streamed) {
        if (!stream_) {
            Close();
            return;
        }
        state_ = State::kStreaming;
        // Watch the socket, so that a client that goes away closes the stream.
        Read();
        MaybeFinishStream();
        return;
    }
    for (const auto& h : response.headers) {
        if (!SafeHeaderText(h.name) || !SafeHeaderText(h.Value())) {
            logger::NonContext().Errorf(nullptr, "HttpServer -> answer refused: header {} holds CR, LF or NUL",
                                        std::string(h.name));
            state_ = State::kClosing;
            ArmTimer(server_.options.write_timeout);
            Send(Serialize(server_.dispatcher.FrameAnswer(500, nullptr), true, false));
            return;
        }
    }
    const bool last = peer_done_sending_ && in_pos_ == in_.size();
    const bool close = !keep_alive_ || early_ || peer_gone_ || last || server_.draining.load() ||
                       (plan_.redirect_path ? false : Clock::now() >= handler_deadline_);
    state_ = close ? State::kClosing : State::kResponding;
    ArmTimer(server_.options.write_timeout);
    Send(Serialize(response, close, head_));
}

// ---- streaming ----

std::shared_ptr<ResponseStream> HttpConnection::OpenStream(HttpResponse& response, const StreamOptions& options) {
    for (const auto& h : response.headers) {
        if (!SafeHeaderText(h.name) || !SafeHeaderText(h.Value())) {
            // Answered as any other answer with such a header: Respond refuses it.
            response.streamed = false;
            return ClosedStream();
        }
    }
    // Chunks let the connection serve another request after the body; without them the body ends with it.
    const bool chunked = keep_alive_ && http11_;
    auto stream = std::make_shared<HttpStream>(shared_from_this(), options, chunked, head_);
    std::string head = SerializeStreamHead(response, chunked);
    asio::post(strand_, [self = shared_from_this(), stream, head = std::move(head)]() mutable {
        self->BeginStream(std::move(stream), std::move(head));
    });
    if (!response.body.empty()) {
        stream->Write(response.body);
        response.body.clear();
    }
    return HttpStream::Handle(stream);
}

void HttpConnection::StreamWake(std::shared_ptr<HttpStream> stream) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
        if (self->stream_ == stream) self->FlushStream();
    });
}

void HttpConnection::StreamCut(std::shared_ptr<HttpStream> stream, StreamEnd reason) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream), reason] {
        if (self->stream_ != stream) return;
        if (reason == StreamEnd::kTooSlow) {
            self->server_.stats.streams_closed_slow.fetch_add(1, std::memory_order_relaxed);
        }
        self->stream_end_ = reason;
        self->Close();
    });
}

void HttpConnection::BeginStream(std::shared_ptr<HttpStream> stream, std::string head) {
    if (state_ == State::kClosed) {
        stream->Finish(StreamEnd::kClientGone);
        return;
    }
    stream_ = std::move(stream);
    stream_end_ = StreamEnd::kClientGone;
    server_.stats.streams_open.fetch_add(1, std::memory_order_relaxed);
    Send(std::move(head));
    if (server_.draining.load()) {
        DrainStream();
        if (!stream_) return;
    }
    FlushStream();
}

void HttpConnection::FlushStream() {
    if (!stream_ || state_ == State::kClosed) return;
    HttpStream::Piece piece = stream_->Take();
    if (!piece.bytes.empty()) Send(std::move(piece.bytes), piece.body);
    MaybeFinishStream();
}

void HttpConnection::MaybeFinishStream() {
    if (stream_ && state_ == State::kStreaming && !writing_ && stream_->Ended()) FinishStream();
}

void HttpConnection::FinishStream() {
    std::shared_ptr<HttpStream> stream = std::move(stream_);
    server_.stats.streams_open.fetch_sub(1, std::memory_order_relaxed);
    stream->Finish(std::nullopt);
    const bool last = peer_done_sending_ && in_pos_ == in_.size();
    if (!keep_alive_ || !http11_ || peer_gone_ || last || server_.draining.load()) {
        state_ = State::kClosing;
        Linger();
        return;
    }
    FinishRequest();
    EnterIdle(server_.options.idle_timeout);
    Parse();
}

void HttpConnection::DrainStream() {
    if (stream_->Options().end_on_drain) {
        stream_->End();
        return;
    }
    stream_end_ = StreamEnd::kDrained;
    Close();
}

// ---- writing: one write at a time, later bytes queue behind it ----

void HttpConnection::Send(std::string data, std::size_t body) {
    if (writing_) {
        queued_ += data;
        queued_body_ += body;
        return;
    }
    out_ = std::move(data);
    out_body_ = body;
    Flush();
}

void HttpConnection::Flush() {
    // A request's log lines are out before its answer.
    logger::FlushLines();
    // Each write of a stream has the write time-out to make progress.
    if (stream_) ArmTimer(server_.options.write_timeout);
    writing_ = true;
    asio::async_write(socket_, asio::buffer(out_),
                      asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
                          self->writing_ = false;
                          self->OnWritten(ec);
                      }));
}

void HttpConnection::OnWritten(const error_code& ec) {
    if (state_ == State::kClosed) return;
    if (ec) {
        Close();
        return;
    }
    if (stream_ && out_body_ != 0) {
        server_.stats.stream_bytes.fetch_add(out_body_, std::memory_order_relaxed);
        stream_->Written(out_body_);
    }
    out_body_ = 0;
    if (!queued_.empty()) {
        out_.swap(queued_);
        queued_.clear();
        out_body_ = std::exchange(queued_body_, 0);
        Flush();
        return;
    }
    out_.clear();
    if (out_.capacity() > kShrinkAbove) out_.shrink_to_fit();
    if (stream_) {
        MaybeFinishStream();
        return;
    }
    switch (state_) {
        case State::kClosing:
            Linger();
            return;
        case State::kResponding:
            FinishRequest();
            if (peer_gone_) {
                Close();
                return;
            }
            EnterIdle(server_.options.idle_timeout);
            Parse();
            return;
        default:
            return;  // the go-ahead of a request still arriving
    }
}

// Closing at once while the peer still sends would reset the connection and could destroy the answer
// before the peer reads it: the sending side closes, and the rest of the request is read and dropped
// for a short while.
void HttpConnection::Linger() {
    FinishRequest();
    state_ = State::kLingering;
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
        Close();
        return;
    }
    lingered_ = 0;
    ArmTimer(std::min<Clock::duration>(kLingerTime, server_.options.write_timeout));
    Read();
}

void HttpConnection::FinishRequest() {
    if (!counted_) return;
    counted_ = false;
    server_.RequestFinished();
}

void HttpConnection::Close() {
    if (state_ == State::kClosed) return;
    const bool handling = state_ == State::kHandling;
    state_ = State::kClosed;
    waiting_since_.store(0, std::memory_order_relaxed);
    error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    parser_.reset();
    (void)ChargeHeaderBytes(0);
    if (stream_) {
        std::shared_ptr<HttpStream> stream = std::move(stream_);
        server_.stats.streams_open.fetch_sub(1, std::memory_order_relaxed);
        stream->Finish(stream_end_);
    }
    // A request still running finishes through Respond, which sees the state and releases its slot.
    if (handling) {
        if (cancel_) cancel_->Cancel();
    } else {
        FinishRequest();
    }
    server_.Forget(shared_from_this());
}

}  // namespace kelvora
