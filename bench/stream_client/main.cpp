// The event streams' side of bench/run: holds many Server-Sent Events streams
// of one caller open, and measures how long an event takes from its commit to
// its arrival at every stream.
//
//   stream-bench hold PORT TOKEN STREAMS
//       opens the streams, prints "open STREAMS" once every one has its header,
//       and keeps reading them until standard input ends
//   stream-bench latency PORT TOKEN STREAMS RATE SECONDS
//       opens the streams, registers RATE letters a second for SECONDS, and
//       prints the delay from each event's occurred_at to its arrival at each
//       stream: "events GOT/WANTED p50 p95 p99 max (ms)"
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/util/time.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Ends the whole process with status 1, also from one of Register's threads, so the helpers return
// only on success.
[[noreturn]] void Die(const std::string &what) {
    std::fprintf(stderr, "stream-bench: %s\n", what.c_str());
    std::exit(1);
}

int Connect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) Die(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        Die(std::string("connect: ") + std::strerror(errno));
    }
    // Sends small requests at once instead of letting the kernel hold them back for earlier
    // acknowledgements, which would add to the times.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

void SendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL
        // turns a closed peer into an error here rather than a SIGPIPE that would kill the process
        // without a message.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) Die(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One stream: the head, then chunks whose text holds the events.
struct Stream {
    int fd = -1;
    // Bytes as received and not yet decoded: the head at first, later at most an unfinished chunk
    // once Parse is done.
    std::string raw;
    // Chunk contents with the framing removed; after Parse it holds at most the beginning of an
    // event.
    std::string text;
    bool head = false;
    bool closed = false;
};

// Watches all sockets through one epoll set, whose event data is the stream's index in `streams_`.
// Poll collects the bytes and Parse turns them into delays. Nothing here is locked, so one thread
// at a time must use it.
class Streams {
public:
    Streams(unsigned short port, const std::string &token, int n) : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
        const std::string request =
            "GET /api/v1/events/stream HTTP/1.1\r\nHost: "
            "bench\r\nAuthorization: Bearer " +
            token + "\r\nAccept: text/event-stream\r\n\r\n";
        streams_.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            Stream &s = streams_[static_cast<std::size_t>(i)];
            s.fd = Connect(port);
            SendAll(s.fd, request);
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.u32 = static_cast<std::uint32_t>(i);
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
        }
    }

    // Reads what arrives within `wait`; for each event, the delay from its
    // occurred_at in milliseconds.
    template <class OnDelay>
    void Poll(std::chrono::milliseconds wait, OnDelay on_delay) {
        // If more than 256 streams are ready, the others are reported by the next call, as the set
        // is level-triggered.
        epoll_event events[256];
        const int n = ::epoll_wait(epoll_, events, 256, static_cast<int>(wait.count()));
        char buf[65536];
        for (int k = 0; k < n; ++k) {
            Stream &s = streams_[events[k].data.u32];
            for (;;) {
                // Only this call is non-blocking; the socket itself stays blocking, which SendAll
                // relies on.
                const ssize_t got = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
                if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // A closed socket stays readable, so it is taken out of the set below;
                    // otherwise each wait would return at once for it.
                    if (!s.closed) ++closed_;
                    s.closed = true;
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
                    break;
                }
                if (got < 0) break;
                s.raw.append(buf, static_cast<std::size_t>(got));
            }
            // Also done for a stream that has just closed, so events in its last bytes still
            // count.
            Parse(s, on_delay);
        }
    }

    int Open() const { return open_; }
    int Closed() const { return closed_; }

private:
    // Works in three steps, each leaving unfinished input for the next call: remove the response
    // head once, move whole chunks from `raw` to `text`, then take whole events from `text`. The
    // steps are separate because an event may span chunks and a chunk may span reads.
    template <class OnDelay>
    void Parse(Stream &s, OnDelay on_delay) {
        if (!s.head) {
            const std::size_t end = s.raw.find("\r\n\r\n");
            if (end == std::string::npos) return;
            if (s.raw.compare(0, 12, "HTTP/1.1 200") != 0) Die("stream refused: " + s.raw.substr(0, end));
            s.raw.erase(0, end + 4);
            s.head = true;
            // Never falls again: a stream that closes later still counts as opened and is counted
            // in `closed_` too.
            ++open_;
        }
        for (;;) {
            const std::size_t eol = s.raw.find("\r\n");
            if (eol == std::string::npos) break;
            // The size is hexadecimal, and strtoul stops at the first other character. For
            // "1a\r\n", `eol` is 2 and the size 26, so 2 + 2 + 26 + 2 = 32 bytes must be there
            // before the chunk is taken.
            const std::size_t size = std::strtoul(s.raw.c_str(), nullptr, 16);
            if (s.raw.size() < eol + 2 + size + 2) break;
            s.text.append(s.raw, eol + 2, size);
            s.raw.erase(0, eol + 2 + size + 2);
        }
        for (std::size_t end; (end = s.text.find("\n\n")) != std::string::npos;) {
            const std::string_view block(s.text.data(), end);
            constexpr std::string_view kKey = "\"occurred_at\":\"";
            // Blocks without this key are dropped without a delay.
            if (const std::size_t at = block.find(kKey); at != std::string_view::npos) {
                const std::size_t from = at + kKey.size();
                const auto when = kelvora::ParseRfc3339(block.substr(from, block.find('"', from) - from));
                if (when) {
                    // occurred_at is a calendar time, so it has to be compared with the system
                    // clock, not the steady one used for deadlines.
                    const auto now =
                        std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
                    on_delay(std::chrono::duration<double, std::milli>(now - *when).count());
                }
            }
            // Only now, because `block` points into this string.
            s.text.erase(0, end + 2);
        }
    }

    int epoll_;
    std::vector<Stream> streams_;
    int open_ = 0;
    int closed_ = 0;
};

void WaitOpen(Streams &streams, int n) {
    const auto deadline = Clock::now() + std::chrono::seconds(120);
    while (streams.Open() < n) {
        if (Clock::now() > deadline) Die("only " + std::to_string(streams.Open()) + " streams opened");
        // Events that arrive while streams are still opening are read and not measured.
        streams.Poll(std::chrono::milliseconds(100), [](double) {});
    }
}

// POSTs registrations at `rate` a second for `seconds` on a few keep-alive
// connections; counts successes.
void Register(unsigned short port, const std::string &token, double rate, int seconds, std::atomic<int> &ok,
              std::atomic<int> &failed) {
    constexpr int kConnections = 4;
    const std::string body = R"({"subject":"stream bench"})";
    const std::string request =
        "POST /api/v1/letters/incoming HTTP/1.1\r\nHost: bench\r\nAuthorization: "
        "Bearer " +
        token + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
        body;
    const auto start = Clock::now();
    // Truncated to whole requests: 2.5 a second for 3 seconds makes 7.
    const int total = static_cast<int>(rate * seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConnections; ++c) {
        threads.emplace_back([&, c] {
            const int fd = Connect(port);
            std::string in;
            char buf[16384];
            // The connections share out the numbers: with 10 requests, connection 1 sends 1, 5 and
            // 9.
            for (int i = c; i < total; i += kConnections) {
                // Times are counted from the common start, so a slow answer does not shift the
                // later ones. At 50 a second, request 5 is due after 100 ms. A connection still
                // waits for its answer before sending again, so slow answers can lower the rate.
                std::this_thread::sleep_until(start + std::chrono::duration<double>(i / rate));
                SendAll(fd, request);
                // One answer: its head, then Content-Length bytes.
                std::size_t need = std::string::npos;
                for (;;) {
                    if (need == std::string::npos) {
                        if (const std::size_t end = in.find("\r\n\r\n"); end != std::string::npos) {
                            const std::size_t cl = in.find("Content-Length: ");
                            // 16 is the length of "Content-Length: "; `need` becomes the length of
                            // the whole answer, head included.
                            need = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
                        }
                    }
                    if (need != std::string::npos && in.size() >= need) break;
                    const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
                    if (got <= 0) Die("registration connection closed");
                    in.append(buf, static_cast<std::size_t>(got));
                }
                (in.compare(0, 12, "HTTP/1.1 201") == 0 ? ok : failed).fetch_add(1);
                // Leaves `in` at the start of the next answer, where the status is compared.
                in.erase(0, need);
            }
            ::close(fd);
        });
    }
    for (auto &t : threads) t.join();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) Die("usage: stream-bench hold|latency PORT TOKEN STREAMS [RATE SECONDS]");
    const std::string mode = argv[1];
    const auto port = static_cast<unsigned short>(std::atoi(argv[2]));
    const std::string token = argv[3];
    const int n = std::atoi(argv[4]);
    Streams streams(port, token, n);
    // Registering before every stream is open would produce events that some streams never see.
    WaitOpen(streams, n);
    if (mode == "hold") {
        std::printf("open %d\n", n);
        std::fflush(stdout);
        for (;;) {
            pollfd in{0, POLLIN, 0};
            // A timeout of 0 only looks, so the streams keep being read. The end of input also
            // counts as readable, and read then returns 0; other bytes are thrown away.
            if (::poll(&in, 1, 0) > 0) {
                char c;
                if (::read(0, &c, 1) <= 0) break;
            }
            // The wait of 200 ms bounds how long the end of input goes unnoticed while the streams
            // are quiet.
            streams.Poll(std::chrono::milliseconds(200), [](double) {});
        }
        // Fails if any stream was closed while they were held.
        return streams.Closed() == 0 ? 0 : 1;
    }
    if (mode != "latency" || argc < 7) Die("latency needs RATE and SECONDS");
    const double rate = std::atof(argv[5]);
    const int seconds = std::atoi(argv[6]);
    std::atomic<int> ok{0}, failed{0};
    std::atomic<bool> posting{true};
    // Posting has its own thread so that this one can go on reading the streams; `delays` is
    // touched only here and needs no lock.
    std::thread poster([&] {
        Register(port, token, rate, seconds, ok, failed);
        posting.store(false);
    });
    std::vector<double> delays;
    // Room for each event on each stream, so that growing the vector does not disturb the
    // measurement.
    delays.reserve(static_cast<std::size_t>(rate * seconds * n));
    const auto record = [&](double ms) { delays.push_back(ms); };
    while (posting.load()) streams.Poll(std::chrono::milliseconds(50), record);
    poster.join();
    // What is still on its way gets 10 s to arrive.
    const std::size_t wanted = static_cast<std::size_t>(ok.load()) * static_cast<std::size_t>(n);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (delays.size() < wanted && Clock::now() < deadline) streams.Poll(std::chrono::milliseconds(50), record);
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double q) {
        // Index q * size in the sorted delays, kept within bounds: with 5 delays, the median is
        // index 2.
        return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(q * delays.size()))];
    };
    std::printf(
        "events %zu/%zu p50 %.1f p95 %.1f p99 %.1f max %.1f ms "
        "registrations %d failed %d closed %d\n",
        delays.size(), wanted, at(0.5), at(0.95), at(0.99), delays.empty() ? 0.0 : delays.back(), ok.load(),
        failed.load(), streams.Closed());
    return 0;
}
