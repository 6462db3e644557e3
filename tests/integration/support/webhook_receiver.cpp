/*
 * Serves HTTP on a loopback port, records each complete request and answers it with the status
 * that the test's callback returns. One thread accepts and every connection gets a thread of its
 * own, so deliveries can overlap and the overlap can be measured. The records, counters and open
 * sockets are shared under one mutex, and a condition variable wakes tests waiting for requests.
 * Shutdown goes in order: the acceptor ends first, then the open sockets are shut down, then the
 * connection threads are joined.
 */
#include "integration/support/webhook_receiver.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace kelvora::itest {

// The socket is bound but does not listen yet, so with up false the port is already known and held
// while connections to it are refused.
WebhookReceiver::WebhookReceiver(Answer answer, bool up) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        throw std::runtime_error("webhook receiver: cannot bind");
    }
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (up) Up();
}

void WebhookReceiver::Up() {
    // A second call does nothing, as the acceptor already runs.
    if (acceptor_.joinable()) return;
    if (listen(listener_, 128) != 0) throw std::runtime_error("webhook receiver: cannot listen");
    acceptor_ = std::thread([this] { Accept(); });
}

WebhookReceiver::~WebhookReceiver() {
    stopping_.store(true);
    if (write(stop_pipe_[1], "x", 1) < 0) {
    }
    // With the acceptor gone, no more threads or sockets are added, so connections_ can be walked
    // below without the lock.
    if (acceptor_.joinable()) acceptor_.join();
    {
        std::lock_guard lock(mutex_);
        // shutdown wakes a thread blocked in recv but leaves the descriptor open; the thread
        // serving it still closes it.
        for (int fd : open_) shutdown(fd, SHUT_RDWR);
        changed_.notify_all();
    }
    // The lock has to be released by now, because each thread takes it in Close before it can end.
    for (std::thread& t : connections_) t.join();
    close(listener_);
    close(stop_pipe_[0]);
    close(stop_pipe_[1]);
}

void WebhookReceiver::Accept() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0 || stopping_.load()) return;
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Held over both steps, so the descriptor is in open_ before its thread could try to
        // remove it.
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void WebhookReceiver::Serve(int fd) {
    std::string data;
    char buf[8192];
    std::size_t header_end = std::string::npos;
    std::size_t length = 0;
    Request request;
    for (;;) {
        if (header_end == std::string::npos) {
            // Searched from the start after each read, since the blank line may be split between
            // two reads.
            header_end = data.find("\r\n\r\n");
            if (header_end != std::string::npos) {
                std::size_t line_end = data.find("\r\n");
                const std::string first = data.substr(0, line_end);
                // For "POST /hook HTTP/1.1" the spaces are at 4 and 10, so the method is the first
                // 4 characters and the target the 5 from position 5.
                const auto sp1 = first.find(' '), sp2 = first.rfind(' ');
                request.method = first.substr(0, sp1);
                request.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
                std::size_t at = line_end + 2;
                // The last header line ends at header_end itself, which moves at past it and ends
                // the loop.
                while (at < header_end) {
                    const std::size_t end = data.find("\r\n", at);
                    const std::string line = data.substr(at, end - at);
                    at = end + 2;
                    const auto colon = line.find(':');
                    if (colon == std::string::npos) continue;
                    std::string name = line.substr(0, colon);
                    std::transform(name.begin(), name.end(), name.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    std::string value = line.substr(colon + 1);
                    // A value of spaces alone becomes empty: find_first_not_of gives npos, and the
                    // erase takes everything.
                    value.erase(0, value.find_first_not_of(' '));
                    request.headers[name] = value;
                }
                length = static_cast<std::size_t>(
                    std::stoul(request.Header("content-length").empty() ? "0" : request.Header("content-length")));
            }
        }
        if (header_end != std::string::npos && data.size() >= header_end + 4 + length) break;
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Also the way out when the destructor shuts the socket down; an incomplete request is not
        // recorded.
        if (n <= 0) {
            Close(fd);
            return;
        }
        data.append(buf, static_cast<std::size_t>(n));
    }
    request.body = data.substr(header_end + 4, length);
    const std::string delivery = request.Header("x-kelvora-delivery");
    {
        std::lock_guard lock(mutex_);
        // Counted per delivery id: two overlapping requests with the same id raise the maximum to
        // 2, two with different ids leave it at 1.
        most_at_once_ = std::max(most_at_once_, ++in_flight_[delivery]);
        requests_.push_back(request);
        changed_.notify_all();
    }
    // Called without the lock, so a slow answer holds up no other connection and the callback may
    // call Requests(). It can run in several threads at once and has to allow for that.
    const int status = answer_(request);
    {
        std::lock_guard lock(mutex_);
        // Lowered before the reply goes out, so a sender that repeats the delivery on getting the
        // answer is not counted as overlapping.
        --in_flight_[delivery];
    }
    // A redirect points elsewhere on the receiver, so that following it would show.
    const std::string location = status >= 300 && status < 400 ? "Location: /redirected\r\n" : "";
    const std::string reply =
        "HTTP/1.1 " + std::to_string(status) + " X\r\n" + location + "Content-Length: 0\r\nConnection: close\r\n\r\n";
    (void)send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    Close(fd);
}

void WebhookReceiver::Close(int fd) {
    // Taking the descriptor off the list and closing it under one lock keeps the destructor from
    // shutting down a number the kernel has since given to another socket.
    std::lock_guard lock(mutex_);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    close(fd);
}

std::vector<WebhookReceiver::Request> WebhookReceiver::Requests() const {
    std::lock_guard lock(mutex_);
    // A copy, so the caller can go through it while further requests arrive.
    return requests_;
}

// The predicate runs with the mutex held, so it must use the vector passed to it and not call
// Requests(). It is tried before any waiting, so requests already recorded count.
bool WebhookReceiver::WaitFor(const std::function<bool(const std::vector<Request>&)>& pred) const {
    std::unique_lock lock(mutex_);
    // The limit only ends a broken run; nothing is asserted about how long it took.
    return changed_.wait_for(lock, std::chrono::minutes(3), [&] { return pred(requests_); });
}

int WebhookReceiver::MostAtOnce() const {
    std::lock_guard lock(mutex_);
    return most_at_once_;
}

}  // namespace kelvora::itest
