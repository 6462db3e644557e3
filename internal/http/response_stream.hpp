#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace kelvora {

struct HttpResponse;

struct StreamOptions {
    // Unsent body bytes past which the stream is closed (a client that does not read); 0: no limit, for a
    // producer that waits with WaitUnsentBelow.
    std::size_t max_unsent = 0;
    // While the server drains: true ends the body cleanly (a client that reconnects by itself loses
    // nothing); false cuts it, so that the client cannot take a partial body for a whole one.
    bool end_on_drain = false;
};

// Why a stream closed without End().
enum class StreamEnd {
    kClientGone,
    kTooSlow,  // its unsent bytes passed max_unsent
    kDrained,
    kAborted,
    kFailed,  // a write made no progress within the write time-out
};

// The body of an answer written in pieces after its header went. Every member may be called from any
// thread; the connection writes the bytes from its socket thread. The handle returned by StartStream
// keeps the stream: when the last copy of it goes without End(), the stream is cut.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // Queues bytes of the body; false when the stream is closed (nothing is queued then).
    virtual bool Write(std::string_view bytes) = 0;
    // Ends the body after the bytes queued; the connection then serves its next request or closes. Does
    // nothing once ended or closed.
    virtual void End() = 0;
    // Closes the connection without ending the body.
    virtual void Abort() = 0;
    // Body bytes queued and not yet written to the socket.
    virtual std::size_t Unsent() const = 0;
    // Ended or closed: no more bytes are taken.
    virtual bool Closed() const = 0;
    // Waits until Unsent() is at most `bytes` or the stream closes (suspends the calling fiber, or blocks
    // the thread outside one); false when closed.
    virtual bool WaitUnsentBelow(std::size_t bytes) = 0;
    // Called once, on the connection's socket thread, when the stream closes without End(); it must not
    // block. Called at once (from the caller's thread) when the stream is closed already.
    virtual void OnClose(std::function<void(StreamEnd)> fn) = 0;
};

// What the connection offers the chain for a streamed answer.
class StreamHost {
public:
    virtual ~StreamHost() = default;
    // Sends the response's status and headers (and the body written so far) and hands back its stream.
    virtual std::shared_ptr<ResponseStream> OpenStream(HttpResponse& response, const StreamOptions& options) = 0;
};

// A stream that takes nothing: for a chain that runs without a connection.
std::shared_ptr<ResponseStream> ClosedStream();

}  // namespace kelvora
