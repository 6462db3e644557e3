#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kelvora::itest {

// A TCP relay in front of a server on the loopback, listening on a port of its own (bound to port 0), that
// can turn into a black hole: from Blackhole() on it neither accepts new connections (they wait in the
// listen queue, connected as far as the client can tell, with nothing ever answered) nor moves a byte
// on the connections it relays. That is a server behind a partition, as a client meets it.
class TcpRelay {
public:
    explicit TcpRelay(unsigned short target_port);
    // Closes everything: clients waiting in the queue or on a relayed connection see it reset.
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    unsigned short port() const { return port_; }
    void Blackhole();
    // Connections waiting in the listen queue, never to be accepted once blackholed.
    int Waiting() const;

private:
    void Run();

    unsigned short target_port_;
    int listen_fd_ = -1;
    unsigned short port_ = 0;
    int wake_[2] = {-1, -1};
    std::atomic<bool> blackholed_{false};
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int, int>> pairs_;  // client side, server side; the relay thread's own
    std::thread thread_;
};

}  // namespace kelvora::itest
