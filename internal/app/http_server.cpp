#include "internal/app/http_server.hpp"

#include <http_parser.h>

#include <asio.hpp>
#include <ctime>
#include <deque>
#include <fmt/format.h>
#include <unordered_set>

#include "internal/util/http_status.hpp"
#include "internal/util/url.hpp"

namespace kelvora {

namespace {

using Clock = std::chrono::steady_clock;

// Kept while a connection waits for its response, so a flood of pipelined bytes cannot grow memory.
constexpr std::size_t kMaxPendingBytes = 1u << 20;
constexpr std::size_t kReadChunk = 16u << 10;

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
std::string ProtocolError(int status, std::string_view text) {
    return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
                       status, StatusText(status), text);
}

bool BodyAllowed(int status) { return !(status == 204 || status == 304 || (status >= 100 && status < 200)); }

}  // namespace

struct HttpServer::Impl {
    const Engine& engine;
    HttpServerOptions options;
    // One io_context per thread: a shared one serialises every socket event on its scheduler lock.
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> works;
    std::size_t next_io = 0;
    asio::io_context io;  // runs the acceptor
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    asio::ip::tcp::acceptor acceptor{io};
    std::unique_ptr<asio::thread_pool> workers;
    std::vector<std::thread> io_threads;

    std::atomic<bool> draining{false};
    HttpStats stats;
    std::atomic<int> in_flight{0};
    std::mutex mu;
    std::condition_variable idle_cv;

    class Connection;
    std::mutex connections_mu;
    std::unordered_set<std::shared_ptr<Connection>> connections;

    Impl(const Engine& e, HttpServerOptions o) : engine(e), options(std::move(o)) {}

    void Accept();
    void Forget(const std::shared_ptr<Connection>& conn) {
        std::lock_guard lock(connections_mu);
        connections.erase(conn);
    }
    void RequestStarted() { in_flight.fetch_add(1, std::memory_order_relaxed); }
    void RequestFinished() {
        if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard lock(mu);
            idle_cv.notify_all();
        }
    }
};

class HttpServer::Impl::Connection : public std::enable_shared_from_this<HttpServer::Impl::Connection> {
public:
    Connection(Impl& server, asio::io_context& io, asio::ip::tcp::socket socket)
        : server_(server), strand_(asio::make_strand(io)), socket_(std::move(socket)), timer_(strand_) {
        http_parser_settings_init(&settings_);
        settings_.on_message_begin = &Connection::OnMessageBegin;
        settings_.on_url = &Connection::OnUrl;
        settings_.on_header_field = &Connection::OnHeaderField;
        settings_.on_header_value = &Connection::OnHeaderValue;
        settings_.on_headers_complete = &Connection::OnHeadersComplete;
        settings_.on_body = &Connection::OnBody;
        settings_.on_message_complete = &Connection::OnMessageComplete;
        http_parser_init(&parser_, HTTP_REQUEST);
        parser_.data = this;
        asio::error_code ec;
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        if (auto peer = socket_.remote_endpoint(ec); !ec) remote_address_ = peer.address().to_string();
    }

    void Start() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            self->ArmTimer(self->server_.options.read_timeout);
            self->Read();
        });
    }

    // Closes the connection when it is between requests; otherwise it closes after its response.
    void CloseIfIdle() {
        asio::dispatch(strand_, [self = shared_from_this()] {
            if (!self->handling_ && self->pending_.empty() && !self->in_message_) self->Close();
        });
    }

    void ForceClose() {
        asio::dispatch(strand_, [self = shared_from_this()] { self->Close(); });
    }

private:
    // ---- parser callbacks ----
    static Connection& Self(http_parser* p) { return *static_cast<Connection*>(p->data); }

    static int OnMessageBegin(http_parser* p) {
        Connection& c = Self(p);
        c.in_message_ = true;
        c.url_.clear();
        c.headers_.clear();
        c.header_bytes_ = 0;
        c.last_was_value_ = false;
        c.body_ = std::make_shared<std::string>();
        c.message_complete_ = false;
        c.refuse_status_ = 0;
        c.ArmTimer(c.server_.options.read_timeout);
        return 0;
    }
    bool CountHeaderBytes(std::size_t n) {
        header_bytes_ += n;
        if (header_bytes_ > server_.options.max_header_bytes) {
            refuse_status_ = 431;
            return false;
        }
        return true;
    }
    static int OnUrl(http_parser* p, const char* at, std::size_t n) {
        Connection& c = Self(p);
        if (!c.CountHeaderBytes(n)) return 1;
        c.url_.append(at, n);
        return 0;
    }
    static int OnHeaderField(http_parser* p, const char* at, std::size_t n) {
        Connection& c = Self(p);
        if (!c.CountHeaderBytes(n)) return 1;
        // The lenient parser reads "Content-Length :" as Content-Length, where a proxy in front may drop the
        // line: one request read as two. Field names never hold white space.
        if (std::string_view(at, n).find_first_of(" \t") != std::string_view::npos) {
            c.refuse_status_ = 400;
            return 1;
        }
        if (c.last_was_value_ || c.headers_.empty()) c.headers_.emplace_back();
        c.headers_.back().first.append(at, n);
        c.last_was_value_ = false;
        return 0;
    }
    static int OnHeaderValue(http_parser* p, const char* at, std::size_t n) {
        Connection& c = Self(p);
        if (!c.CountHeaderBytes(n)) return 1;
        if (c.headers_.empty()) return 1;
        c.headers_.back().second.append(at, n);
        c.last_was_value_ = true;
        return 0;
    }
    static int OnHeadersComplete(http_parser* p) {
        Connection& c = Self(p);
        // Only HTTP/1.x is spoken here; the parser would also take HTTP/0.9 or HTTP/9.9 request lines.
        if (p->http_major != 1) {
            c.refuse_status_ = 505;
            return -1;
        }
        if ((p->flags & F_CONTENTLENGTH) != 0 && p->content_length > c.server_.options.max_body_bytes) {
            c.refuse_status_ = 413;
            return -1;
        }
        for (const auto& [name, value] : c.headers_) {
            if (strcasecmp(name.c_str(), "expect") == 0 && strcasecmp(value.c_str(), "100-continue") == 0) {
                c.continue_needed_ = true;
            }
        }
        if (p->content_length > 0 && p->content_length != ULLONG_MAX) {
            c.body_->reserve(static_cast<std::size_t>(p->content_length));
        }
        return 0;
    }
    static int OnBody(http_parser* p, const char* at, std::size_t n) {
        Connection& c = Self(p);
        if (c.body_->size() + n > c.server_.options.max_body_bytes) {
            c.refuse_status_ = 413;
            return 1;
        }
        c.body_->append(at, n);
        return 0;
    }
    static int OnMessageComplete(http_parser* p) {
        Connection& c = Self(p);
        c.message_complete_ = true;
        c.in_message_ = false;
        http_parser_pause(p, 1);
        return 0;
    }

    // ---- socket work, always on the strand ----
    // Moves the connection's deadline. The timer is re-armed only when it fires early, so a busy
    // keep-alive connection costs no timer system call per request.
    void ArmTimer(std::chrono::steady_clock::duration d) {
        deadline_ = Clock::now() + d;
        if (timer_pending_) return;
        timer_pending_ = true;
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) { self->OnTimer(ec); });
    }

    void OnTimer(const asio::error_code& ec) {
        timer_pending_ = false;
        if (ec || closed_) return;
        if (Clock::now() < deadline_) {
            timer_pending_ = true;
            timer_.expires_at(deadline_);
            timer_.async_wait([self = shared_from_this()](const asio::error_code& e) { self->OnTimer(e); });
            return;
        }
        // A request still running keeps its slot until it answers; then the connection closes.
        if (handling_) {
            close_after_response_ = true;
            return;
        }
        Close();
    }

    void Read() {
        if (closed_ || reading_) return;
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(chunk_),
            asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec, std::size_t n) {
                self->reading_ = false;
                self->OnRead(ec, n);
            }));
    }

    void OnRead(const asio::error_code& ec, std::size_t n) {
        if (closed_) return;
        if (ec) {
            peer_gone_ = true;
            if (handling_) {
                if (cancel_) cancel_->Cancel();
                return;  // the response has no one to go to; close once the handler is done
            }
            Close();
            return;
        }
        pending_.append(chunk_.data(), n);
        if (handling_) {
            if (pending_.size() < kMaxPendingBytes) Read();
            return;
        }
        Parse();
    }

    // Feeds buffered bytes to the parser until a request completes, more bytes are needed or it fails.
    void Parse() {
        while (!closed_ && !handling_) {
            if (pending_.empty()) {
                if (server_.draining.load()) {
                    Close();
                    return;
                }
                Read();
                return;
            }
            std::size_t parsed = http_parser_execute(&parser_, &settings_, pending_.data(), pending_.size());
            enum http_errno err = HTTP_PARSER_ERRNO(&parser_);
            if (err == HPE_PAUSED) {
                pending_.erase(0, parsed);
                http_parser_pause(&parser_, 0);
                if (message_complete_) {
                    Dispatch();
                    return;
                }
                continue;
            }
            if (err != HPE_OK) {
                int status = refuse_status_ != 0 ? refuse_status_ : 400;
                std::string_view text = status == 413   ? "413 Request Entity Too Large"
                                        : status == 431 ? "431 Request Header Fields Too Large"
                                        : status == 505 ? "505 HTTP Version Not Supported"
                                                        : "400 Bad Request";
                WriteAndClose(ProtocolError(status, text));
                return;
            }
            pending_.erase(0, parsed);
            if (continue_needed_) {
                continue_needed_ = false;
                auto msg = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
                asio::async_write(socket_, asio::buffer(*msg),
                                  asio::bind_executor(strand_, [self = shared_from_this(), msg](auto, auto) {}));
            }
        }
    }

    void WriteAndClose(std::string data) {
        auto msg = std::make_shared<std::string>(std::move(data));
        closing_ = true;
        asio::async_write(socket_, asio::buffer(*msg),
                          asio::bind_executor(strand_, [self = shared_from_this(), msg](auto, auto) { self->Close(); }));
    }

    void Dispatch() {
        message_complete_ = false;
        HttpRequest request;
        request.remote_address = remote_address_;
        request.method = http_method_str(static_cast<http_method>(parser_.method));
        http_parser_url u;
        http_parser_url_init(&u);
        if (http_parser_parse_url(url_.data(), url_.size(), parser_.method == HTTP_CONNECT, &u) != 0) {
            WriteAndClose(ProtocolError(400, "400 Bad Request"));
            return;
        }
        if ((u.field_set & (1 << UF_PATH)) != 0) {
            request.raw_path = url_.substr(u.field_data[UF_PATH].off, u.field_data[UF_PATH].len);
        } else {
            request.raw_path = "/";
        }
        if ((u.field_set & (1 << UF_QUERY)) != 0) {
            request.raw_query = url_.substr(u.field_data[UF_QUERY].off, u.field_data[UF_QUERY].len);
        }
        auto path = PercentDecode(request.raw_path, false);
        if (!path) {
            WriteAndClose(ProtocolError(400, "400 Bad Request"));
            return;
        }
        request.path = std::move(*path);
        keep_alive_ = http_should_keep_alive(&parser_) != 0;
        head_ = parser_.method == HTTP_HEAD;
        request.headers = std::move(headers_);
        headers_.clear();
        request.body = *body_;
        request.owner = body_;

        RoutePlan plan = server_.engine.Resolve(request.method, request.path);
        if (plan.redirect_path) {
            std::string location = *plan.redirect_path;
            if (!request.raw_query.empty()) location += "?" + request.raw_query;
            HttpResponse response;
            response.status = plan.redirect_status;
            response.headers.push_back(HttpHeader{"Location", {}, location});
            if (request.method == "GET" || request.method == "HEAD") {
                response.headers.push_back(HttpHeader{"Content-Type", "text/html; charset=utf-8", {}});
                response.body = fmt::format("<a href=\"{}\">{}</a>.\n\n", location, StatusText(plan.redirect_status));
            }
            handling_ = true;
            server_.RequestStarted();
            Respond(std::move(response));
            return;
        }

        handling_ = true;
        server_.RequestStarted();
        ArmTimer(server_.options.write_timeout);
        cancel_ = std::make_shared<CancelFlag>();
        auto http = std::make_shared<HttpContext>(std::move(request), Context::WithCancel(cancel_));
        http->SetParams(std::move(plan.params));
        http->SetChain(plan.chain);
        auto run = [self = shared_from_this(), http] {
            http->Next();
            asio::dispatch(self->strand_, [self, http] { self->Respond(std::move(http->Response())); });
        };
        if (plan.blocking) {
            asio::post(*server_.workers, std::move(run));
            // Watch the socket meanwhile, so a client that goes away cancels the work.
            Read();
        } else {
            run();
        }
    }

    void Respond(HttpResponse response) {
        if (closed_) {
            Finish();
            return;
        }
        bool close = !keep_alive_ || server_.draining.load() || close_after_response_ || peer_gone_;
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
        auto msg = std::make_shared<std::string>(std::move(out));
        ArmTimer(server_.options.write_timeout);
        asio::async_write(socket_, asio::buffer(*msg),
                          asio::bind_executor(strand_, [self = shared_from_this(), msg, close](
                                                           const asio::error_code& ec, std::size_t) {
                              self->Finish();
                              if (ec || close) {
                                  self->Close();
                                  return;
                              }
                              self->ArmTimer(self->server_.options.idle_timeout);
                              self->Parse();
                          }));
    }

    void Finish() {
        if (!handling_) return;
        handling_ = false;
        cancel_.reset();
        server_.RequestFinished();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        asio::error_code ec;
        timer_.cancel();
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        // A request still running finishes through Respond, which sees closed_ and releases its slot.
        server_.Forget(shared_from_this());
    }

    Impl& server_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::ip::tcp::socket socket_;
    asio::steady_timer timer_;
    Clock::time_point deadline_{};
    bool timer_pending_ = false;

    http_parser parser_{};
    http_parser_settings settings_{};
    std::array<char, kReadChunk> chunk_{};
    std::string pending_;

    std::string url_;
    std::vector<std::pair<std::string, std::string>> headers_;
    std::size_t header_bytes_ = 0;
    bool last_was_value_ = false;
    std::shared_ptr<std::string> body_ = std::make_shared<std::string>();
    bool message_complete_ = false;
    bool in_message_ = false;
    bool continue_needed_ = false;
    int refuse_status_ = 0;

    bool reading_ = false;
    bool handling_ = false;
    bool keep_alive_ = true;
    bool head_ = false;
    bool close_after_response_ = false;
    bool peer_gone_ = false;
    std::string remote_address_;
    bool closing_ = false;
    bool closed_ = false;
    std::shared_ptr<CancelFlag> cancel_;
};

void HttpServer::Impl::Accept() {
    asio::io_context& target = *ios[next_io];
    next_io = (next_io + 1) % ios.size();
    acceptor.async_accept(target, [this, &target](const asio::error_code& ec, asio::ip::tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            Accept();
            return;
        }
        if (draining.load()) return;
        auto conn = std::make_shared<Connection>(*this, target, std::move(socket));
        {
            std::lock_guard lock(connections_mu);
            connections.insert(conn);
        }
        conn->Start();
        Accept();
    });
}

HttpServer::HttpServer(const Engine& engine, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(engine, std::move(options))) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (impl_->options.io_threads == 0) impl_->options.io_threads = cores;
    if (impl_->options.worker_threads == 0) impl_->options.worker_threads = std::max(4u, cores);
    impl_->workers = std::make_unique<asio::thread_pool>(impl_->options.worker_threads);
    for (unsigned i = 0; i < impl_->options.io_threads; ++i) {
        impl_->ios.push_back(std::make_unique<asio::io_context>(1));
        impl_->works.push_back(asio::make_work_guard(*impl_->ios.back()));
    }
}

HttpServer::~HttpServer() {
    impl_->work.reset();
    impl_->io.stop();
    impl_->works.clear();
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->io_threads) {
        if (t.joinable()) t.join();
    }
    impl_->workers->join();
}

Status HttpServer::Listen() {
    asio::error_code ec;
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) return Fail("listen tcp " + impl_->options.address + ":" + impl_->options.port + ": " + ec.message());
    unsigned long port = 0;
    try {
        port = std::stoul(impl_->options.port.empty() ? "0" : impl_->options.port);
    } catch (...) {
        return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    }
    if (port > 65535) return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Fail("listen tcp :" + impl_->options.port + ": bind: " + ec.message());
    }
    return {};
}

const HttpStats& HttpServer::Stats() const { return impl_->stats; }

unsigned short HttpServer::BoundPort() const {
    asio::error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::Serve() {
    impl_->Accept();
    for (auto& io : impl_->ios) {
        impl_->io_threads.emplace_back([ctx = io.get()] { ctx->run(); });
    }
    impl_->io.run();
    for (auto& t : impl_->io_threads) {
        if (t.joinable()) t.join();
    }
    impl_->io_threads.clear();
}

Status HttpServer::Shutdown(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    s.draining.store(true);
    asio::post(s.io, [&s] {
        asio::error_code ec;
        s.acceptor.close(ec);
    });
    std::vector<std::shared_ptr<Impl::Connection>> open;
    {
        std::lock_guard lock(s.connections_mu);
        open.assign(s.connections.begin(), s.connections.end());
    }
    for (auto& conn : open) conn->CloseIfIdle();

    bool drained;
    {
        std::unique_lock lock(s.mu);
        drained = s.idle_cv.wait_for(lock, timeout, [&s] { return s.in_flight.load() == 0; });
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
