#include "internal/app/http_server.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <ctime>
#include <optional>
#include <unordered_set>

#include "internal/logger/app_logger.hpp"
#include "internal/util/fiber.hpp"
#include "internal/util/http_status.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

using Clock = std::chrono::steady_clock;

// Kept while a connection waits for its response, so a flood of pipelined bytes cannot grow memory.
constexpr std::size_t kMaxPendingBytes = 1u << 20;
constexpr std::size_t kReadChunk = 16u << 10;
// After a body this large the allocator is asked to hand freed memory back.
constexpr std::size_t kTrimAfterBody = 256u << 10;
// Descriptors kept free of connections for the database pool, storage client and files.
constexpr rlim_t kReservedDescriptors = 256;
constexpr std::size_t kDefaultMaxConnections = 10000;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr auto kLingerTime = std::chrono::seconds(2);

// The Date header changes once a second; each socket thread formats it once per second.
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

// Plain-text answer for requests refused before any handler runs; the connection closes after it.
std::string ProtocolError(int status) {
    return fmt::format(
        "HTTP/1.1 {0} {1}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{0} {1}", status,
        StatusText(status));
}

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

bool SafeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::string HtmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The only transfer coding spoken is chunked, once and last: 0 when the list is that, else the status.
int CheckTransferCoding(std::string_view list) {
    int chunked = 0;
    bool other = false;
    while (true) {
        std::size_t comma = list.find(',');
        std::string_view token = Trim(list.substr(0, comma));
        if (strncasecmp(token.data(), "chunked", token.size()) == 0 && token.size() == 7) {
            ++chunked;
        } else if (!token.empty()) {
            other = true;
        }
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    if (other) return 501;
    return chunked == 1 ? 0 : 400;
}

// "METHOD SP target SP HTTP/d.d CRLF": a well-formed request line of another version gets 505, not 400.
bool OtherHttpVersion(std::string_view bytes) {
    std::size_t eol = bytes.find("\r\n");
    if (eol == std::string_view::npos) return false;
    std::string_view line = bytes.substr(0, eol);
    std::size_t last = line.rfind(' ');
    if (last == std::string_view::npos || line.find(' ') == last) return false;
    std::string_view v = line.substr(last + 1);
    return v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) && v[6] == '.' &&
           std::isdigit(static_cast<unsigned char>(v[7])) && v[5] != '1';
}

// Request body storage for the parser: it grows with the bytes that arrive, never from the announced
// length; the body of a request no route takes is counted and dropped.
struct RequestBody {
    struct value_type {
        std::shared_ptr<std::string> data;
        bool discard = true;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                if (!body_.discard) body_.data->append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using Parser = http::request_parser<RequestBody>;

}  // namespace

struct HttpServer::Impl {
    const Dispatcher& dispatcher;
    HttpServerOptions options;
    // One io_context per thread: a shared one serialises every socket event on its scheduler lock.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    std::size_t next_io = 0;
    asio::io_context io;  // runs the acceptor
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    tcp::acceptor acceptor{io};
    asio::steady_timer accept_backoff{io};
    std::atomic<bool> accept_paused{false};
    std::unique_ptr<asio::thread_pool> workers;
    std::vector<std::thread> socket_threads;

    std::atomic<bool> draining{false};
    HttpStats stats;
    // Idle checks the drain has asked for and not yet seen done.
    std::atomic<int> drain_checks{0};
    std::mutex mu;
    std::condition_variable idle_cv;

    class Connection;
    std::mutex connections_mu;
    std::unordered_set<std::shared_ptr<Connection>> connections;

    Impl(const Dispatcher& routes, HttpServerOptions server_options)
        : dispatcher(routes), options(std::move(server_options)) {}

    void Accept();
    void EvictIdle();
    void Forget(const std::shared_ptr<Connection>& conn) {
        {
            std::lock_guard lock(connections_mu);
            if (connections.erase(conn) == 0) return;
        }
        stats.connections_open.fetch_sub(1, std::memory_order_relaxed);
        if (accept_paused.exchange(false)) asio::post(io, [this] { Accept(); });
    }
    void RequestStarted() { stats.in_flight.fetch_add(1, std::memory_order_relaxed); }
    void RequestFinished() {
        if (stats.in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) Notify();
    }
    void Notify() {
        std::lock_guard lock(mu);
        idle_cv.notify_all();
    }
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<HttpServer::Impl::Connection> {
public:
    // What the connection is doing; every event is handled according to it.
    enum class State {
        kIdle,        // between requests, no byte of the next one read
        kReading,     // a request has begun: its header or body is arriving (in flight)
        kHandling,    // the chain runs; bytes that arrive wait
        kResponding,  // the answer is being written; the connection stays open after it
        kClosing,     // the last answer is being written; the connection closes after it
        kLingering,   // the last answer is out: what the peer still sends is read and dropped, then close
        kClosed,
    };

    Connection(Impl& server, asio::io_context& io, tcp::socket socket)
        : server_(server), io_(io), strand_(asio::make_strand(io)), socket_(std::move(socket)), timer_(strand_) {
        error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        if (auto peer = socket_.remote_endpoint(ec); !ec) remote_address_ = peer.address().to_string();
    }

    void Start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->EnterIdle(self->server_.options.read_timeout);
            self->Read();
        });
    }

    // Closes the connection when no request has begun on it; otherwise it closes after its answer.
    void CloseIfIdle() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            if (self->state_ == State::kIdle && self->in_pos_ == self->in_.size()) self->Close();
            if (self->server_.drain_checks.fetch_sub(1) == 1) self->server_.Notify();
        });
    }

    // Makes room under the connection cap.
    void Evict() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            if (self->state_ != State::kIdle) return;
            self->server_.stats.connections_refused.fetch_add(1, std::memory_order_relaxed);
            self->Close();
        });
    }

    void ForceClose() {
        asio::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
    }

    // Steady-clock ticks since the connection became idle; 0 when it is not idle.
    std::int64_t IdleSince() const { return idle_since_.load(std::memory_order_relaxed); }

private:
    // ---- time-outs ----
    // Moves the connection's deadline. The timer never waits longer than the shortest time-out, so a later
    // deadline needs no system call and a busy keep-alive connection costs no timer work per request.
    void ArmTimer(Clock::duration d) {
        deadline_ = Clock::now() + d;
        if (timer_pending_ && timer_expiry_ <= deadline_) return;
        StartTimer();
    }
    void StartTimer() {
        Clock::duration cap = std::min<Clock::duration>(server_.options.read_timeout, server_.options.write_timeout);
        timer_expiry_ = std::min(deadline_, Clock::now() + cap);
        timer_pending_ = true;
        timer_.expires_at(timer_expiry_);  // cancels an earlier wait, whose handler then sees the abort
        timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->OnTimer(ec); });
    }

    void OnTimer(const error_code& ec) {
        if (ec) return;  // cancelled: closed, or a newer wait replaced this one
        timer_pending_ = false;
        if (state_ == State::kClosed || state_ == State::kHandling) return;  // Respond re-arms
        if (Clock::now() < deadline_) {
            StartTimer();
            return;
        }
        if (state_ != State::kLingering) server_.stats.timeouts.fetch_add(1, std::memory_order_relaxed);
        Close();
    }

    // ---- reading ----
    void Read() {
        if (state_ == State::kClosed || reading_) return;
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(chunk_),
            asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t n) {
                self->reading_ = false;
                self->OnRead(ec, n);
            }));
    }

    void OnRead(const error_code& ec, std::size_t n) {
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
                if (ec) {
                    // The answer has no one to go to: cancel the work, close once it is done.
                    peer_gone_ = true;
                    if (cancel_) cancel_->Cancel();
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
                Parse();
                return;
        }
    }

    void EnterIdle(Clock::duration timeout) {
        state_ = State::kIdle;
        idle_since_.store(Clock::now().time_since_epoch().count() | 1, std::memory_order_relaxed);
        ArmTimer(timeout);
    }

    void BeginRequest() {
        state_ = State::kReading;
        idle_since_.store(0, std::memory_order_relaxed);
        server_.RequestStarted();
        counted_ = true;
        // The read time-out counts from the request's first byte.
        ArmTimer(server_.options.read_timeout);
        parser_.emplace();
        parser_->header_limit(
            static_cast<std::uint32_t>(std::min<std::size_t>(server_.options.max_header_bytes, UINT32_MAX)));
        parser_->body_limit(server_.options.max_body_bytes);
        parser_->get().body().data = std::make_shared<std::string>();
        req_begin_ = in_pos_;
        header_checked_ = false;
        early_ = false;
        peer_gone_ = false;
        request_ = HttpRequest{};
        plan_ = RoutePlan{};
    }

    // Feeds buffered bytes to the parser until a request is complete, more bytes are needed or it fails.
    void Parse() {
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
                if (!CheckHeader()) return;
                if (early_) {
                    Dispatch();
                    return;
                }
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
    void Compact() {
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

    int StatusFor(const error_code& ec) const {
        if (ec == http::error::header_limit) return 431;
        if (ec == http::error::body_limit) return 413;
        if (ec == http::error::bad_version && OtherHttpVersion(std::string_view(in_).substr(req_begin_))) return 505;
        return 400;
    }

    // Header-only rules, the route and its body limit; false after refusing the request.
    bool CheckHeader() {
        auto& req = parser_->get();
        if (req.version() != 10 && req.version() != 11) return Refuse(505);
        // Folded field lines are refused (RFC 9112 5.2): a proxy in front may read them otherwise.
        std::string_view head = std::string_view(in_).substr(req_begin_, in_pos_ - req_begin_);
        for (std::size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();
             at = head.find('\n', at + 1)) {
            if (head[at + 1] == ' ' || head[at + 1] == '\t') return Refuse(400);
        }
        int lengths = 0;
        std::string codings;
        bool expect_continue = false;
        bool authorization = false;
        request_.headers.reserve(static_cast<std::size_t>(std::distance(req.begin(), req.end())));
        for (const auto& field : req) {
            std::string_view name = field.name_string();
            std::string_view value = field.value();
            switch (field.name()) {
                case http::field::content_length:
                    // Beast takes "5, 5"; a list is no length here.
                    if (++lengths > 1 || value.empty() ||
                        value.find_first_not_of("0123456789") != std::string_view::npos) {
                        return Refuse(400);
                    }
                    break;
                case http::field::transfer_encoding:
                    if (!codings.empty()) codings += ',';
                    codings += value;
                    break;
                case http::field::expect:
                    expect_continue = strcasecmp(std::string(Trim(value)).c_str(), "100-continue") == 0;
                    break;
                case http::field::authorization:
                    authorization = !Trim(value).empty();
                    break;
                default:
                    break;
            }
            request_.headers.emplace_back(std::string(name), std::string(value));
        }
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
        keep_alive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;

        plan_ = server_.dispatcher.Resolve(request_.method, request_.raw_path);
        const bool keep = plan_.body_limit != 0 && !plan_.redirect_path;
        const std::size_t limit = keep ? plan_.body_limit : server_.options.max_body_bytes;
        auto length = parser_->content_length();
        if (length && *length > limit) return Refuse(413);
        parser_->get().body().discard = !keep;
        if (parser_->chunked()) parser_->body_limit(limit);
        parser_->eager(true);

        const bool body_expected = parser_->chunked() || (length && *length > 0);
        if (expect_continue && req.version() == 11 && body_expected) {
            // Refused on what the header shows: answered without the body, which then never comes.
            if (!keep || (plan_.guarded && !authorization)) {
                early_ = true;
                return true;
            }
            // A client that sent its body already needs no go-ahead.
            if (in_pos_ == in_.size()) Send("HTTP/1.1 100 Continue\r\n\r\n");
        }
        return true;
    }

    // Answers a request the frame refuses and closes; always false, for CheckHeader's callers.
    bool Refuse(int status) {
        if (status == 413) {
            server_.stats.requests_refused.fetch_add(1, std::memory_order_relaxed);
        } else {
            server_.stats.parse_errors.fetch_add(1, std::memory_order_relaxed);
        }
        parser_.reset();
        state_ = State::kClosing;
        ArmTimer(server_.options.write_timeout);
        Send(ProtocolError(status));
        return false;
    }

    void Dispatch() {
        server_.stats.requests.fetch_add(1, std::memory_order_relaxed);
        auto body = std::move(parser_->get().body().data);
        parser_.reset();
        body_size_ = body->size();
        request_.body = *body;
        request_.owner = std::move(body);
        state_ = State::kHandling;
        Compact();

        if (plan_.redirect_path) {
            // Built from the raw path, so nothing the client encoded comes back decoded.
            std::string location = *plan_.redirect_path;
            if (!request_.raw_query.empty()) location += "?" + request_.raw_query;
            HttpResponse response;
            response.status = plan_.redirect_status;
            if (request_.method == "GET" || request_.method == "HEAD") {
                response.headers.push_back(HttpHeader{"Content-Type", "text/html; charset=utf-8", {}});
                response.body =
                    fmt::format("<a href=\"{}\">{}</a>.\n\n", HtmlEscape(location), StatusText(plan_.redirect_status));
            }
            response.headers.insert(response.headers.begin(), HttpHeader{"Location", {}, std::move(location)});
            Respond(response);
            return;
        }

        handler_deadline_ = Clock::now() + server_.options.write_timeout;
        cancel_ = std::make_shared<CancelFlag>();
        auto http = std::make_shared<HttpContext>(std::move(request_), Context::WithCancel(cancel_));
        http->SetParams(std::move(plan_.params));
        http->SetChain(plan_.chain);
        auto run = [self = shared_from_this(), http] {
            http->Next();
            // Posted, not run here: the connection's own work never runs on a fiber's stack.
            asio::post(self->strand_, [self, http]() mutable {
                self->Respond(http->Response());
                http.reset();
                self->TrimAfterLargeBody();
            });
        };
        switch (plan_.execution) {
            case Execution::kInline:
                http->Next();
                Respond(http->Response());
                TrimAfterLargeBody();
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

    void TrimAfterLargeBody() {
        if (body_size_ < kTrimAfterBody) return;
        body_size_ = 0;
        asio::post(*server_.workers, [] { malloc_trim(0); });
    }

    void Respond(const HttpResponse& response) {
        cancel_.reset();
        if (state_ == State::kClosed) {
            FinishRequest();
            return;
        }
        for (const auto& h : response.headers) {
            if (!SafeHeaderText(h.name) || !SafeHeaderText(h.Value())) {
                logger::NonContext().Errorf(nullptr, "HttpServer -> answer refused: header {} holds CR, LF or NUL",
                                            std::string(h.name));
                state_ = State::kClosing;
                ArmTimer(server_.options.write_timeout);
                Send(ProtocolError(500));
                return;
            }
        }
        bool close = !keep_alive_ || early_ || peer_gone_ || server_.draining.load() ||
                     (plan_.redirect_path ? false : Clock::now() >= handler_deadline_);
        std::string out;
        out.reserve(256 + response.body.size());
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
        bool body_allowed = BodyAllowed(response.status);
        if (body_allowed) {
            out += "Content-Length: ";
            out += std::to_string(response.body.size());
            out += "\r\n";
        }
        if (close) out += "Connection: close\r\n";
        out += "\r\n";
        if (body_allowed && !head_) out += response.body;
        state_ = close ? State::kClosing : State::kResponding;
        ArmTimer(server_.options.write_timeout);
        Send(std::move(out));
    }

    // ---- writing: one write at a time, later bytes queue behind it ----
    void Send(std::string data) {
        if (writing_) {
            queued_ += data;
            return;
        }
        out_ = std::move(data);
        Flush();
    }

    void Flush() {
        // A request's log lines are out before its answer.
        logger::FlushLines();
        writing_ = true;
        asio::async_write(socket_, asio::buffer(out_),
                          asio::bind_executor(strand_, [self = shared_from_this()](const error_code& ec, std::size_t) {
                              self->writing_ = false;
                              self->OnWritten(ec);
                          }));
    }

    void OnWritten(const error_code& ec) {
        if (state_ == State::kClosed) return;
        if (ec) {
            Close();
            return;
        }
        if (!queued_.empty()) {
            out_.swap(queued_);
            queued_.clear();
            Flush();
            return;
        }
        out_.clear();
        if (out_.capacity() > kReadChunk) out_.shrink_to_fit();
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
    void Linger() {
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

    void FinishRequest() {
        if (!counted_) return;
        counted_ = false;
        server_.RequestFinished();
    }

    void Close() {
        if (state_ == State::kClosed) return;
        const bool handling = state_ == State::kHandling;
        state_ = State::kClosed;
        idle_since_.store(0, std::memory_order_relaxed);
        error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        parser_.reset();
        // A request still running finishes through Respond, which sees the state and releases its slot.
        if (handling) {
            if (cancel_) cancel_->Cancel();
        } else {
            FinishRequest();
        }
        server_.Forget(shared_from_this());
    }

    Impl& server_;
    asio::io_context& io_;  // the connection's socket thread, which also runs its fibers
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    State state_ = State::kIdle;
    std::atomic<std::int64_t> idle_since_{0};

    Clock::time_point deadline_{};
    Clock::time_point timer_expiry_{};
    bool timer_pending_ = false;
    bool reading_ = false;  // a read is outstanding
    bool writing_ = false;  // a write is outstanding

    std::array<char, kReadChunk> chunk_{};
    std::string in_;  // bytes read and not yet parsed start at in_pos_
    std::size_t in_pos_ = 0;
    std::string out_, queued_;

    // The request being read or handled.
    std::optional<Parser> parser_;
    std::size_t req_begin_ = 0;  // its first byte in in_
    bool header_checked_ = false;
    bool counted_ = false;  // holds an in-flight slot
    bool early_ = false;    // answered on its header alone; the body is not read
    bool peer_gone_ = false;
    bool keep_alive_ = true;
    bool head_ = false;
    HttpRequest request_;
    RoutePlan plan_;
    std::size_t body_size_ = 0;
    std::size_t lingered_ = 0;
    Clock::time_point handler_deadline_{};
    std::shared_ptr<CancelFlag> cancel_;
    std::string remote_address_;
};

// Closes the longest-idle connections that have no request begun, to let new clients in at the cap.
void HttpServer::Impl::EvictIdle() {
    std::vector<std::pair<std::int64_t, std::shared_ptr<Connection>>> idle;
    {
        std::lock_guard lock(connections_mu);
        idle.reserve(connections.size());
        for (const auto& c : connections) {
            if (auto since = c->IdleSince(); since != 0) idle.emplace_back(since, c);
        }
    }
    std::size_t n = std::min(idle.size(), std::max<std::size_t>(1, options.max_connections / 64));
    if (n == 0) return;
    std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n - 1), idle.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) idle[i].second->Evict();
}

void HttpServer::Impl::Accept() {
    if (!acceptor.is_open() || draining.load()) return;
    if (static_cast<std::size_t>(stats.connections_open.load()) >= options.max_connections) {
        // Stop accepting until a connection closes; Forget resumes.
        accept_paused.store(true);
        EvictIdle();
        if (static_cast<std::size_t>(stats.connections_open.load()) < options.max_connections &&
            accept_paused.exchange(false)) {
            asio::post(io, [this] { Accept(); });
            return;
        }
        // Connections busy now may turn idle without closing: look again shortly rather than leave a
        // waiting client to the first close.
        accept_backoff.expires_after(kAcceptBackoff);
        accept_backoff.async_wait([this](const error_code& e) {
            if (!e && accept_paused.exchange(false)) Accept();
        });
        return;
    }
    asio::io_context& target = *ios[next_io];
    next_io = (next_io + 1) % ios.size();
    acceptor.async_accept(target, [this, &target](const error_code& ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // Out of descriptors: make room and wait instead of failing the same accept in a loop.
                EvictIdle();
                accept_backoff.expires_after(kAcceptBackoff);
                accept_backoff.async_wait([this](const error_code& e) {
                    if (!e) Accept();
                });
                return;
            }
            Accept();
            return;
        }
        auto conn = std::make_shared<Connection>(*this, target, std::move(socket));
        {
            std::lock_guard lock(connections_mu);
            if (draining.load()) {
                stats.connections_refused.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            connections.insert(conn);
        }
        stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
        stats.connections_open.fetch_add(1, std::memory_order_relaxed);
        conn->Start();
        Accept();
    });
}

HttpServer::HttpServer(const Dispatcher& dispatcher, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (impl_->options.socket_threads == 0) impl_->options.socket_threads = cores;
    if (impl_->options.worker_threads == 0) impl_->options.worker_threads = std::max(4u, cores);
    impl_->workers = std::make_unique<asio::thread_pool>(impl_->options.worker_threads);
    for (unsigned i = 0; i < impl_->options.socket_threads; ++i) {
        impl_->ios.push_back(std::make_unique<asio::io_context>(1));
        impl_->works.push_back(asio::make_work_guard(*impl_->ios.back()));
    }
}

HttpServer::~HttpServer() {
    impl_->work.reset();
    impl_->io.stop();
    impl_->works.clear();
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->socket_threads) {
        if (t.joinable()) t.join();
    }
    impl_->workers->join();
}

Status HttpServer::Listen() {
    // Every connection is a descriptor: take all the system allows, and keep the cap well under it.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    std::size_t room = files.rlim_cur > 2 * kReservedDescriptors && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<std::size_t>(files.rlim_cur - kReservedDescriptors) * 3 / 4
                           : kDefaultMaxConnections;
    auto& cap = impl_->options.max_connections;
    if (cap == 0) cap = std::min(kDefaultMaxConnections, room);
    cap = std::max<std::size_t>(1, std::min(cap, room));

    error_code ec;
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) return Fail("listen tcp " + impl_->options.address + ":" + impl_->options.port + ": " + ec.message());
    unsigned long port = 0;
    try {
        port = std::stoul(impl_->options.port.empty() ? "0" : impl_->options.port);
    } catch (...) {
        return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    }
    if (port > 65535) return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Fail("listen tcp :" + impl_->options.port + ": bind: " + ec.message());
    }
    return {};
}

const HttpStats& HttpServer::Stats() const { return impl_->stats; }

unsigned short HttpServer::BoundPort() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

namespace {

// A thread that has run out of work polls for up to `spin` before it sleeps: a client's next request, or
// a database reply, that comes within it costs no sleep and wake-up, which on a busy host take longer
// than the work of a quick request. Between polls it yields to any other runnable thread (the clients
// and the database may share the host). While `yields` says other work of the process wants the
// processors (password checks, whose threads run at a lower priority), it does not poll at all.
// Skipping the polls for a while after each one that found nothing gave the gain back: at 64
// connections a thread's next request mostly comes just after the spin.
class IdleSpin {
public:
    IdleSpin(std::chrono::microseconds spin, std::function<bool()> yields) : spin_(spin), yields_(std::move(yields)) {}

    // The handlers run while polling; 0 when the thread should sleep.
    std::size_t Poll(asio::io_context& io) const {
        if (spin_.count() <= 0 || (yields_ && yields_())) return 0;
        const auto until = Clock::now() + spin_;
        do {
            sched_yield();
            if (const std::size_t ran = io.poll_one(); ran > 0) return ran;
        } while (Clock::now() < until && !io.stopped());
        return 0;
    }

private:
    std::chrono::microseconds spin_;
    std::function<bool()> yields_;
};

}  // namespace

void HttpServer::Serve() {
    impl_->Accept();
    const IdleSpin spin(impl_->options.idle_spin, impl_->options.spin_yields);
    for (auto& io : impl_->ios) {
        impl_->socket_threads.emplace_back([ctx = io.get(), spin] {
            // Lines written on this thread wait for the next answer it sends or for the thread to run out
            // of work, so a request's lines go out in one write.
            logger::BatchLines();
            for (;;) {
                if (ctx->poll_one() > 0) continue;
                logger::FlushLines();
                // Stopped, both return 0 at once.
                if (spin.Poll(*ctx) == 0 && ctx->run_one() == 0) break;
            }
        });
    }
    impl_->io.run();
    for (auto& t : impl_->socket_threads) {
        if (t.joinable()) t.join();
    }
    impl_->socket_threads.clear();
}

Status HttpServer::Shutdown(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<Impl::Connection>> open;
    {
        // Under the lock, so a connection accepted now is either in the list or sees the drain.
        std::lock_guard lock(s.connections_mu);
        s.draining.store(true);
        s.stats.draining.store(true);
        open.assign(s.connections.begin(), s.connections.end());
    }
    asio::post(s.io, [&s] {
        error_code ec;
        s.acceptor.close(ec);
        s.accept_backoff.cancel();
    });
    s.drain_checks.store(static_cast<int>(open.size()));
    for (auto& conn : open) conn->CloseIfIdle();

    bool drained;
    {
        std::unique_lock lock(s.mu);
        drained = s.idle_cv.wait_for(lock, timeout,
                                     [&s] { return s.drain_checks.load() <= 0 && s.stats.in_flight.load() == 0; });
    }
    {
        std::lock_guard lock(s.connections_mu);
        open.assign(s.connections.begin(), s.connections.end());
    }
    for (auto& conn : open) conn->ForceClose();
    s.work.reset();
    s.io.stop();
    s.works.clear();
    for (auto& io : s.ios) io->stop();
    if (!drained) return Fail("context deadline exceeded");
    return {};
}

}  // namespace kelvora
