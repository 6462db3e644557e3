/*
 * Accepts TCP clients and pairs each with its own upstream connection in a session made of two
 * directions. In a direction, Read stamps and queues chunks while Pump writes those whose delay
 * has passed, and each finished write starts both again. A session's sockets and timers share one
 * strand, so its fields need no lock, while the recorders are shared by the sessions and count
 * with atomics. Pending handlers hold the session's shared pointer, so it is destroyed once none
 * is left.
 */
#include "bench/latency_proxy/latency_proxy.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <memory>
#include <vector>

namespace kelvora::bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

void DelayRecorder::Add(std::size_t bytes, std::chrono::microseconds held) {
    // Clamped at zero, since a negative count would become a huge unsigned number.
    const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(held.count(), 0));
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    chunks_.fetch_add(1, std::memory_order_relaxed);
    sum_us_.fetch_add(us, std::memory_order_relaxed);
    auto seen = max_us_.load(std::memory_order_relaxed);
    // A failed exchange reloads `seen`, so the loop ends when this value is stored or another
    // thread has stored one at least as large.
    while (us > seen && !max_us_.compare_exchange_weak(seen, us, std::memory_order_relaxed)) {
    }
    // 150 us counts in bucket 150; 25000 us counts in the last one, 19999.
    buckets_[std::min<std::uint64_t>(us, kBuckets - 1)].fetch_add(1, std::memory_order_relaxed);
}

DelayFigures DelayRecorder::Take() {
    DelayFigures f;
    f.bytes = bytes_.exchange(0, std::memory_order_relaxed);
    f.chunks = chunks_.exchange(0, std::memory_order_relaxed);
    const auto sum = sum_us_.exchange(0, std::memory_order_relaxed);
    f.max_us = max_us_.exchange(0, std::memory_order_relaxed);
    std::vector<std::uint64_t> counts(kBuckets);
    // Counted from the buckets rather than taken from `chunks_`, so the ranks agree with `counts`
    // even if Add runs meanwhile.
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < kBuckets; ++i) {
        counts[i] = buckets_[i].exchange(0, std::memory_order_relaxed);
        total += counts[i];
    }
    if (f.chunks > 0) f.mean_us = static_cast<double>(sum) / static_cast<double>(f.chunks);
    // The bucket where the running count first passes q * total. With delays 10, 20, 30 and 40 us
    // and q = 0.50, `want` is 2 and the third value, 30, is returned.
    const auto rank = [&](double q) {
        const auto want = static_cast<std::uint64_t>(q * static_cast<double>(total));
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < kBuckets; ++i) {
            seen += counts[i];
            if (seen > want) return static_cast<std::uint64_t>(i);
        }
        return static_cast<std::uint64_t>(kBuckets - 1);
    };
    if (total > 0) {
        f.p50_us = rank(0.50);
        f.p99_us = rank(0.99);
    }
    return f;
}

std::string FormatFigures(const std::string& name, const DelayFigures& f) {
    return fmt::format("{} bytes {} chunks {} added mean {:.1f} p50 {} p99 {} max {} us", name, f.bytes, f.chunks,
                       f.mean_us, f.p50_us, f.p99_us, f.max_us);
}

namespace {

constexpr std::size_t kReadSize = 64 * 1024;
// Bytes a direction holds before it stops reading: the far side then sees the ordinary TCP back-pressure.
constexpr std::size_t kMaxHeld = 8 * 1024 * 1024;

class Session;

// One direction: reads `from`, holds each chunk for the one-way delay, writes it to `to` in order.
class Direction {
public:
    Direction(Session& session, tcp::socket& from, tcp::socket& to, std::chrono::microseconds delay,
              DelayRecorder& recorder)
        : session_(session), from_(from), to_(to), timer_(from.get_executor()), delay_(delay), recorder_(recorder) {}

    void Read();
    void Cancel() { timer_.cancel(); }

private:
    struct Chunk {
        Clock::time_point received;
        std::vector<char> bytes;
    };

    void Pump();
    void Finish();

    // The session owns both directions and both sockets, so these references live as long as the
    // direction.
    Session& session_;
    tcp::socket& from_;
    tcp::socket& to_;
    asio::steady_timer timer_;
    std::chrono::microseconds delay_;
    DelayRecorder& recorder_;
    std::deque<Chunk> held_;
    // Owns the bytes of the write under way; the buffers given to async_write only point into it,
    // so it must not change until the handler runs.
    std::vector<Chunk> writing_;
    // Covers `held_` and `writing_` together: it falls only after a write has finished.
    std::size_t held_bytes_ = 0;
    // Read is called after reads and after writes; this keeps a second read from starting beside
    // the first.
    bool reading_ = false;
    bool ended_ = false;
    bool busy_ = false;  // a write or a wait for the next due chunk is under way
};

class Session : public std::enable_shared_from_this<Session> {
public:
    // The members are built in declaration order: `upstream_` takes its executor from `client_`,
    // and the directions take theirs from the sockets.
    Session(tcp::socket client, std::chrono::microseconds one_way, DelayRecorder& to_upstream, DelayRecorder& to_client)
        : client_(std::move(client)),
          upstream_(client_.get_executor()),
          up_(*this, client_, upstream_, one_way, to_upstream),
          down_(*this, upstream_, client_, one_way, to_client) {}

    void Start(const tcp::endpoint& upstream) {
        // Nothing is read from the client until the upstream connection stands.
        upstream_.async_connect(upstream, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return self->Close();
            boost::system::error_code ignored;
            self->client_.set_option(tcp::no_delay(true), ignored);
            self->upstream_.set_option(tcp::no_delay(true), ignored);
            self->up_.Read();
            self->down_.Read();
        });
    }

    // A failure on either side ends both: the peer sees a reset connection, as across a broken link.
    void Close() {
        // Closing makes pending reads and writes complete with an error; their handlers come here
        // again and find the sockets already closed.
        boost::system::error_code ignored;
        client_.close(ignored);
        upstream_.close(ignored);
        up_.Cancel();
        down_.Cancel();
    }

private:
    tcp::socket client_;
    tcp::socket upstream_;
    Direction up_;
    Direction down_;
};

void Direction::Read() {
    // The limit is checked before the read, so the held bytes can pass kMaxHeld by less than one
    // kReadSize.
    if (reading_ || ended_ || held_bytes_ >= kMaxHeld) return;
    reading_ = true;
    auto buffer = std::make_shared<std::vector<char>>(kReadSize);
    from_.async_read_some(asio::buffer(*buffer), [this, buffer, self = session_.shared_from_this()](
                                                     const boost::system::error_code& ec, std::size_t n) {
        reading_ = false;
        if (ec == asio::error::eof) {
            ended_ = true;
            // Goes through Pump so that chunks still held are written before the end is passed on.
            return Pump();
        }
        if (ec) return session_.Close();
        buffer->resize(n);
        held_bytes_ += n;
        held_.push_back(Chunk{Clock::now(), std::move(*buffer)});
        Pump();
        Read();
    });
}

void Direction::Pump() {
    if (busy_) return;
    // An empty queue means the end of the stream only if `ended_` is set; Finish checks that.
    if (held_.empty()) return Finish();
    const auto now = Clock::now();
    const auto due = held_.front().received + delay_;
    if (due > now) {
        busy_ = true;
        // A chunk received at 1000 us with a delay of 250 us is waited for until 1250 us, however
        // late this wait begins.
        timer_.expires_at(due);
        timer_.async_wait([this, self = session_.shared_from_this()](const boost::system::error_code& ec) {
            busy_ = false;
            if (!ec) Pump();
        });
        return;
    }
    // Everything due goes out in one write.
    writing_.clear();
    // Chunks are queued in order of receipt, so the first one not yet due ends the batch.
    while (!held_.empty() && held_.front().received + delay_ <= now) {
        writing_.push_back(std::move(held_.front()));
        held_.pop_front();
    }
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(writing_.size());
    for (const auto& c : writing_) buffers.emplace_back(asio::buffer(c.bytes));
    busy_ = true;
    asio::async_write(
        to_, buffers, [this, self = session_.shared_from_this()](const boost::system::error_code& ec, std::size_t) {
            busy_ = false;
            if (ec) return session_.Close();
            // Taken after the write completes, so the recorded time includes the write itself as
            // well as the wait.
            const auto sent = Clock::now();
            for (const auto& c : writing_) {
                held_bytes_ -= c.bytes.size();
                recorder_.Add(c.bytes.size(), std::chrono::duration_cast<std::chrono::microseconds>(sent - c.received));
            }
            writing_.clear();
            // The write has freed room, so a direction that stopped at kMaxHeld reads again.
            Read();
            Pump();
        });
}

// With nothing held: pass the end of stream on once it has been read.
void Direction::Finish() {
    if (!ended_) return;
    boost::system::error_code ignored;
    // Closes only the sending half; the opposite direction can still carry data.
    to_.shutdown(tcp::socket::shutdown_send, ignored);
}

}  // namespace

LatencyProxy::LatencyProxy(asio::io_context& io, const tcp::endpoint& listen, tcp::endpoint upstream,
                           std::chrono::microseconds round_trip)
    : io_(io), acceptor_(io, listen), upstream_(std::move(upstream)), one_way_(round_trip / 2) {}

unsigned short LatencyProxy::Port() const { return acceptor_.local_endpoint().port(); }

void LatencyProxy::Start() { Accept(); }

// Ends accepting only; sessions already open go on while the io_context runs.
void LatencyProxy::Stop() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
}

void LatencyProxy::Accept() {
    // Each client gets a new strand. The handler keeps a plain `this`, and sessions refer to the
    // recorders, so the proxy must outlive both.
    acceptor_.async_accept(asio::make_strand(io_), [this](const boost::system::error_code& ec, tcp::socket client) {
        // Closing the acceptor arrives here as operation_aborted and ends the loop; after other
        // errors it accepts again.
        if (ec == asio::error::operation_aborted) return;
        if (!ec) {
            std::make_shared<Session>(std::move(client), one_way_, to_upstream_, to_client_)->Start(upstream_);
        }
        Accept();
    });
}

}  // namespace kelvora::bench
