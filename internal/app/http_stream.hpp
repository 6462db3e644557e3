#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/http/response_stream.hpp"
#include "internal/util/fiber.hpp"

// The body of a streamed answer between its producer (any thread) and its connection (the socket thread).
// Internal to internal/app.
namespace kelvora {

class HttpConnection;

class HttpStream final : public ResponseStream, public std::enable_shared_from_this<HttpStream> {
public:
    // `chunked` frames each piece as a chunk (HTTP/1.1), otherwise the body ends with the connection;
    // `empty` is a stream without a body (the answer to HEAD), ended from the start.
    HttpStream(std::shared_ptr<HttpConnection> conn, StreamOptions options, bool chunked, bool empty);

    bool Write(std::string_view bytes) override;
    void End() override;
    void Abort() override;
    std::size_t Unsent() const override;
    bool Closed() const override;
    bool WaitUnsentBelow(std::size_t bytes) override;
    void OnClose(std::function<void(StreamEnd)> fn) override;

    // The handle a producer holds: when its last copy goes without End(), the stream is cut.
    static std::shared_ptr<ResponseStream> Handle(const std::shared_ptr<HttpStream>& stream);

    // ---- the connection's side, on its socket thread ----
    struct Piece {
        std::string bytes;     // framed, ready for the socket
        std::size_t body = 0;  // body bytes among them
    };
    Piece Take();
    void Written(std::size_t body_bytes);
    // End() was called and its last piece taken.
    bool Ended() const;
    const StreamOptions& Options() const { return options_; }
    // The connection is done with the stream: ended (no reason), or closed for the reason given.
    void Finish(std::optional<StreamEnd> reason);

private:
    // Closes the stream for `reason` and asks the connection to close; the lock is held.
    void CutLocked(StreamEnd reason, std::unique_lock<std::mutex>& lock);
    void Wake(std::unique_lock<std::mutex>& lock);

    mutable std::mutex mu_;
    std::shared_ptr<HttpConnection> conn_;  // until Finish
    const StreamOptions options_;
    const bool chunked_;
    std::string pending_;
    std::size_t pending_body_ = 0;
    std::size_t unsent_ = 0;
    bool wake_posted_ = false;
    bool ended_ = false;   // End() called
    bool closed_ = false;  // closed without End()
    StreamEnd reason_ = StreamEnd::kAborted;
    std::function<void(StreamEnd)> on_close_;
    bool told_ = false;  // on_close_ was called
    fiber::Signal* waiter_ = nullptr;
    std::size_t wait_below_ = 0;
};

}  // namespace kelvora
