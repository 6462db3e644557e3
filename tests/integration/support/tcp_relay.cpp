/*
 * Relays bytes between loopback clients and a target port from a single background thread, which
 * polls a wake pipe, the listening socket and both ends of each relayed pair. The constructor
 * binds and listens before it starts the thread, so the port is known and connectable at once.
 * Other threads steer the loop through two atomic flags, each followed by a byte into the pipe
 * that makes poll return. The pairs belong to the thread until the destructor has joined it.
 * Blackholing takes the sockets out of the poll set but leaves them open, so peers see silence and
 * not a close.
 */
#include "integration/support/tcp_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kelvora::itest {

namespace {

// Port 0 asks the kernel for a free port when binding.
sockaddr_in Loopback(unsigned short port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Moves what one side has to the other; false when either side is done.
bool Pass(int from, int to) {
    char buf[16384];
    // One read per call, made after poll reported the socket, so a quiet connection does not hold
    // up the others.
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return false;
    // A write may take only part of the buffer, so the rest is offered again from off.
    for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::write(to, buf + off, static_cast<std::size_t>(n - off));
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

}  // namespace

TcpRelay::TcpRelay(unsigned short target_port) : target_port_(target_port) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = Loopback(0);
    socklen_t len = sizeof addr;
    // getsockname replaces the 0 in addr with the port chosen. The pipe comes last, so a failure
    // at any step leaves at most the socket to close.
    if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        // Saved first, because close may change errno.
        const int err = errno;
        if (listen_fd_ >= 0) ::close(listen_fd_);
        throw std::runtime_error(std::string("tcp relay: ") + std::strerror(err));
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
    // The flag goes before the byte: the thread that the byte wakes must find it set.
    stop_ = true;
    (void)::write(wake_[1], "x", 1);
    // Only after the join may pairs_ be read here and the descriptors closed, as the thread uses
    // both.
    thread_.join();
    for (auto [a, b] : pairs_) {
        ::close(a);
        ::close(b);
    }
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void TcpRelay::Blackhole() {
    blackholed_ = true;
    (void)::write(wake_[1], "x", 1);
}

// Asks the kernel and touches none of the thread's state, so a test may call it while the relay
// runs; -1 means the query failed.
int TcpRelay::Waiting() const {
    // For a listening socket Linux reports the length of its accept queue as tcpi_unacked.
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(listen_fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
    return static_cast<int>(info.tcpi_unacked);
}

void TcpRelay::Run() {
    while (!stop_) {
        // Rebuilt each round, as pairs come and go. Slot 0 is the pipe, slot 1 the listener, and
        // pair p has slots 2 + 2p and 3 + 2p.
        std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
        const bool open = !blackholed_;
        if (open) {
            fds.push_back({listen_fd_, POLLIN, 0});
            for (auto [a, b] : pairs_) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if ((fds[0].revents & POLLIN) != 0) {
            char drain[16];
            (void)::read(wake_[0], drain, sizeof drain);
        }
        // When open is false the set holds the pipe alone, so fds[1] must not be read. The flags
        // are read again because they may have changed while poll waited; bytes that arrived then
        // stay unread.
        if (!open || blackholed_ || stop_) continue;
        if ((fds[1].revents & POLLIN) != 0) {
            const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in target = Loopback(target_port_);
                if (server >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                    pairs_.emplace_back(client, server);
                } else {
                    if (server >= 0) ::close(server);
                    ::close(client);
                }
            }
        }
        // The pairs polled are the first ones of pairs_, in order; one that ends is closed and dropped.
        std::vector<std::pair<int, int>> kept;
        for (std::size_t p = 0; p < pairs_.size(); ++p) {
            auto [a, b] = pairs_[p];
            const std::size_t at = 2 + 2 * p;
            bool alive = true;
            // A pair accepted in this round was not polled. With one older pair fds has 4 entries;
            // the new pair gets at = 4, and 5 < 4 fails, so it is kept untouched until the next
            // round.
            if (at + 1 < fds.size()) {
                if ((fds[at].revents & (POLLIN | POLLHUP | POLLERR)) != 0) alive = Pass(a, b);
                // Skipped once the first direction has ended, since the whole pair is closed then.
                if (alive && (fds[at + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) alive = Pass(b, a);
            }
            if (alive) {
                kept.emplace_back(a, b);
            } else {
                ::close(a);
                ::close(b);
            }
        }
        pairs_.swap(kept);
    }
}

}  // namespace kelvora::itest
