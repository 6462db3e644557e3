#pragma once

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/app/http_frame.hpp"
#include "internal/app/http_server_impl.hpp"
#include "internal/router/router.hpp"

// One client connection of the HTTP server: reads requests, runs their chains where their routes say and
// writes the answers, one request at a time. Internal to internal/app.
namespace kelvora {

class HttpStream;

class HttpConnection : public std::enable_shared_from_this<HttpConnection>, public StreamHost {
public:
    using Clock = std::chrono::steady_clock;

    // What the connection is doing; every event is handled according to it.
    enum class State {
        kIdle,        // between requests, no byte of the next one read
        kReading,     // a request has begun: its header or body is arriving (in flight)
        kHandling,    // the chain runs; bytes that arrive wait
        kResponding,  // the answer is being written; the connection stays open after it
        kStreaming,   // the chain is done and the answer's body is being streamed
        kClosing,     // the last answer is being written; the connection closes after it
        kLingering,   // the last answer is out: what the peer still sends is read and dropped, then close
        kClosed,
    };

    HttpConnection(HttpServer::Impl& server, boost::asio::io_context& io, boost::asio::ip::tcp::socket socket);

    const std::string& RemoteAddress() const { return remote_address_; }
    // Set by the registry when the connection counts against its address's limit.
    bool counted_per_address = false;

    void Start();
    // Closes the connection when no request has begun on it; otherwise it closes after its answer.
    void CloseIfIdle();
    // Makes room under a connection cap: closes the connection if it still has no whole header.
    void Evict();
    void ForceClose();
    // Steady-clock ticks since the connection began to wait for a request's header (idle, or the header
    // arriving); 0 once the header is whole, or when closed.
    std::int64_t WaitingSince() const { return waiting_since_.load(std::memory_order_relaxed); }

    // Called by the chain, on its thread.
    std::shared_ptr<ResponseStream> OpenStream(HttpResponse& response, const StreamOptions& options) override;
    // Called by a stream from any thread: bytes are queued, or the stream was cut.
    void StreamWake(std::shared_ptr<HttpStream> stream);
    void StreamCut(std::shared_ptr<HttpStream> stream, StreamEnd reason);

private:
    // ---- time-outs ----
    void ArmTimer(Clock::duration d);
    void StartTimer();
    void OnTimer(const boost::system::error_code& ec);

    // ---- reading ----
    void Read();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    // Holds the server's budget for n bytes of a header still arriving (0 gives it all back); false when
    // the budget has no room.
    bool ChargeHeaderBytes(std::size_t n);
    void EnterIdle(Clock::duration timeout);
    void BeginRequest();
    void Parse();
    void Compact();
    int StatusFor(const boost::system::error_code& ec) const;
    bool CheckHeader();
    bool Refuse(int status);

    // ---- handling ----
    void Dispatch();
    void Redirect();
    void Respond(const HttpResponse& response);

    // ---- streaming ----
    void BeginStream(std::shared_ptr<HttpStream> stream, std::string head);
    void FlushStream();
    // Ends the request once its stream has ended, its chain returned and its last bytes are out.
    void MaybeFinishStream();
    void FinishStream();
    void DrainStream();

    // ---- writing ----
    // `body` counts the bytes of a streamed body among `data`.
    void Send(std::string data, std::size_t body = 0);
    void Flush();
    void OnWritten(const boost::system::error_code& ec);
    void Linger();
    void FinishRequest();
    void Close();

    HttpServer::Impl& server_;
    boost::asio::io_context& io_;  // the connection's socket thread, which also runs its fibers
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer timer_;
    State state_ = State::kIdle;
    std::atomic<std::int64_t> waiting_since_{0};

    Clock::time_point deadline_{};
    Clock::time_point timer_expiry_{};
    bool timer_pending_ = false;
    bool reading_ = false;  // a read is outstanding
    bool writing_ = false;  // a write is outstanding

    // Left uninitialised: an idle or streaming connection keeps only the pages a read wrote in.
    std::array<char, 16u << 10> chunk_;
    std::string in_;  // bytes read and not yet parsed start at in_pos_
    std::size_t in_pos_ = 0;
    std::string out_, queued_;
    std::size_t out_body_ = 0, queued_body_ = 0;  // streamed body bytes in out_ and queued_

    // The request being read or handled.
    std::optional<http_frame::Parser> parser_;
    std::size_t req_begin_ = 0;  // its first byte in in_
    bool header_checked_ = false;
    bool routed_ = false;   // plan_ holds the request's route
    bool counted_ = false;  // holds an in-flight slot
    bool early_ = false;    // answered on its header alone; the body is not read
    bool peer_gone_ = false;
    // The peer has shut down its sending side: no further request comes, but the answers still go.
    bool peer_done_sending_ = false;
    bool keep_alive_ = true;
    bool head_ = false;
    bool http11_ = true;
    std::shared_ptr<HttpStream> stream_;             // the request's streamed body, from its header until its end
    StreamEnd stream_end_ = StreamEnd::kClientGone;  // why the stream closes when the connection does
    HttpRequest request_;
    RoutePlan plan_;
    std::size_t body_size_ = 0;
    std::size_t header_charged_ = 0;  // of the server's budget, for a header still arriving
    std::size_t lingered_ = 0;
    Clock::time_point handler_deadline_{};
    std::shared_ptr<CancelFlag> cancel_;
    std::string remote_address_;
};

}  // namespace kelvora
