/*
 * Reads a server-sent event stream over a raw loopback socket. Bytes move through two buffers:
 * Fill appends them to raw_, ReadHead removes the response head, and Dechunk strips the chunk
 * framing and moves the payload to text_, from which Next cuts one block at a time. The head has
 * to be consumed before any dechunking, so Next and WaitClosed see to that first. The end of the
 * chunked body (ended_) and the end of the connection (closed_) are tracked separately.
 */
#include "integration/support/sse_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace kelvora::itest {

namespace {
using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left);
}
}  // namespace

SseClient::SseClient(unsigned short port, std::string_view target, Options options) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket failed");
    // Set before connect, since the receive window is negotiated during the handshake. A small
    // buffer makes the server's writes back up sooner when the test does not read.
    if (options.receive_buffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd_);
        throw std::runtime_error("connect failed");
    }
    const std::string request = BuildRequest("GET", target, {}, options.headers);
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ::close(fd_);
        throw std::runtime_error("send failed");
    }
    // Without read_head the reply stays unread until Head, Next or WaitClosed asks for it.
    if (options.read_head) ReadHead(Clock::now() + kDefaultIoTimeout);
}

SseClient::~SseClient() {
    if (fd_ >= 0) ::close(fd_);
}

// False covers both a time-out and the end of the connection; callers that need the difference
// look at closed_.
bool SseClient::Fill(Clock::time_point deadline) {
    if (closed_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return false;
    char chunk[16384];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    raw_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

void SseClient::ReadHead(Clock::time_point deadline) {
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(deadline)) throw std::runtime_error("no answer head: " + raw_);
    }
    HttpResponse head;
    // Keeps the CRLF of the last header line, so every line in text is terminated and the search
    // in the loop below finds an end each time.
    const std::string text = raw_.substr(0, end + 2);
    raw_.erase(0, end + 4);
    std::size_t line_end = text.find("\r\n");
    const std::string status_line = text.substr(0, line_end);
    // In "HTTP/1.1 200 OK" the code occupies indexes 9 to 11.
    head.status = std::stoi(status_line.substr(9, 3));
    for (std::size_t at = line_end + 2; at < text.size();) {
        const std::size_t next = text.find("\r\n", at);
        const std::string line = text.substr(at, next - at);
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            head.headers.emplace_back(line.substr(0, colon), value);
        }
        at = next + 2;
    }
    // A reply with a length is a plain answer, not a stream, so its body goes into the head. If
    // the deadline or a close comes first, the body holds what arrived.
    if (auto length = head.Header("Content-Length")) {
        const std::size_t n = std::stoul(*length);
        while (raw_.size() < n) {
            if (!Fill(deadline)) break;
        }
        head.body = raw_.substr(0, n);
        raw_.erase(0, std::min(n, raw_.size()));
    }
    head_ = std::move(head);
}

const HttpResponse& SseClient::Head() {
    if (!head_) ReadHead(Clock::now() + kDefaultIoTimeout);
    return *head_;
}

void SseClient::Dechunk() {
    while (!ended_) {
        const std::size_t eol = raw_.find("\r\n");
        if (eol == std::string::npos) return;
        const std::size_t size = std::stoul(raw_.substr(0, eol), nullptr, 16);
        // A chunk is taken only when complete with its CRLF. For "5\r\nhello\r\n" eol is 1, so 1 +
        // 2 + 5 + 2 = 10 bytes are needed, and the same 10 are erased below.
        if (raw_.size() < eol + 2 + size + 2) return;
        if (size == 0) {
            ended_ = true;
            raw_.erase(0, eol + 4);
            return;
        }
        text_.append(raw_, eol + 2, size);
        body_bytes_ += size;
        raw_.erase(0, eol + 2 + size + 2);
    }
}

std::optional<SseItem> SseClient::Next(std::chrono::milliseconds timeout) {
    // Waiting for the head has its own time-out and does not count against the caller's.
    Head();
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Runs before any read, so items already received are returned without waiting. Text of an
        // unfinished block stays in text_ across chunks and calls.
        Dechunk();
        if (const std::size_t end = text_.find("\n\n"); end != std::string::npos) {
            // One newline of the blank line is kept so that each line ends in one. "id: 7\ndata:
            // x\n\n" has end at 13: the block is 14 characters and 15 are erased.
            const std::string block = text_.substr(0, end + 1);
            text_.erase(0, end + 2);
            SseItem item;
            for (std::size_t at = 0; at < block.size();) {
                const std::size_t nl = block.find('\n', at);
                const std::string line = block.substr(at, nl - at);
                at = nl + 1;
                const std::size_t colon = line.find(':');
                const std::string field = line.substr(0, colon);
                std::string value = colon == std::string::npos ? std::string() : line.substr(colon + 1);
                if (!value.empty() && value.front() == ' ') value.erase(0, 1);
                // A line starting with a colon is a comment, often used as a keep-alive.
                if (field.empty()) {
                    item.comment = value;
                } else if (field == "id") {
                    item.id = value;
                } else if (field == "event") {
                    item.event = value;
                } else if (field == "data") {
                    item.data += value;
                }
            }
            return item;
        }
        if (ended_ || !Fill(deadline)) return std::nullopt;
    }
}

std::optional<SseItem> SseClient::NextEvent(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto item = Next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        // Items with neither event nor data, such as comments, are skipped; they use up the same
        // deadline rather than restarting it.
        if (!item || !item->event.empty() || !item->data.empty()) return item;
    }
}

// A head that does not arrive in time throws instead of returning false. Payload read while
// waiting is kept in text_, so Next can still return it afterwards.
bool SseClient::WaitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (!head_) ReadHead(deadline);
    while (!closed_) {
        if (!Fill(deadline) && !closed_) return false;
        Dechunk();
    }
    Dechunk();
    return true;
}

}  // namespace kelvora::itest
