#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "integration/support/http_client.hpp"

namespace kelvora::itest {

// One block of a text/event-stream body: an event, or a comment line alone.
struct SseItem {
    std::string id;
    std::string event;
    std::string data;
    std::string comment;  // the text after ':' of a comment block
};

// A GET of an event stream over its own connection, read piece by piece as the server writes it.
class SseClient {
public:
    struct Options {
        Headers headers;
        // The socket's receive buffer, set before connecting; 0 leaves the system's.
        int receive_buffer = 0;
        // Read the head at once (a client that reads nothing passes false).
        bool read_head = true;
    };
    SseClient(unsigned short port, std::string_view target, Options options);
    SseClient(unsigned short port, std::string_view target) : SseClient(port, target, Options{}) {}
    ~SseClient();
    SseClient(const SseClient&) = delete;
    SseClient& operator=(const SseClient&) = delete;

    // The answer's status and headers, and for an answer that is not a stream its body.
    const HttpResponse& Head();
    // The next block, comments included; nullopt when the body ended or the connection closed first, or
    // after the time-out.
    std::optional<SseItem> Next(std::chrono::milliseconds timeout = kDefaultIoTimeout);
    // The next event, comments skipped.
    std::optional<SseItem> NextEvent(std::chrono::milliseconds timeout = kDefaultIoTimeout);
    // The body's last chunk came (the server ended the stream).
    bool Ended() const { return ended_; }
    // Reads until the server closes the connection; false at the time-out. Body bytes received are counted.
    bool WaitClosed(std::chrono::milliseconds timeout = kDefaultIoTimeout);
    std::size_t BodyBytes() const { return body_bytes_; }

private:
    // Reads once within the deadline; false on end of input, error or time-out.
    bool Fill(std::chrono::steady_clock::time_point deadline);
    void ReadHead(std::chrono::steady_clock::time_point deadline);
    // Moves whole chunks from raw_ to text_.
    void Dechunk();

    int fd_ = -1;
    bool closed_ = false;
    bool ended_ = false;
    std::optional<HttpResponse> head_;
    std::string raw_;   // bytes after the head, still chunk-framed
    std::string text_;  // body text not yet split into blocks
    std::size_t body_bytes_ = 0;
};

}  // namespace kelvora::itest
