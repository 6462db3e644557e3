#include "internal/app/http_server.hpp"

#include <sys/resource.h>

#include <algorithm>

#include "internal/app/http_connection.hpp"
#include "internal/app/http_server_impl.hpp"
#include "internal/logger/app_logger.hpp"
#include "internal/util/blocking.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

// Descriptors kept free of connections for the database pool, storage client and files.
constexpr rlim_t kReservedDescriptors = 256;
constexpr std::size_t kDefaultMaxConnections = 10000;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// A trim takes long on a large heap and frees little when run again soon.
constexpr auto kTrimInterval = std::chrono::seconds(1);

}  // namespace

HttpServer::Impl::Impl(const Dispatcher& routes, HttpServerOptions server_options)
    : dispatcher(routes),
      options(std::move(server_options)),
      request_budget(options.max_buffered_request_bytes),
      trimmer(kTrimInterval) {}

void HttpServer::Impl::Forget(const std::shared_ptr<HttpConnection>& conn) {
    {
        std::lock_guard lock(connections_mu);
        if (connections.erase(conn) == 0) return;
        if (conn->counted_per_address) {
            auto it = per_address.find(conn->RemoteAddress());
            if (it != per_address.end() && --it->second == 0) per_address.erase(it);
        }
    }
    stats.connections_open.fetch_sub(1, std::memory_order_relaxed);
    if (accept_paused.exchange(false)) asio::post(io, [this] { Accept(); });
}

std::size_t HttpServer::Impl::EvictWaiting(std::size_t n, const HttpConnection* of_address) {
    std::vector<std::pair<std::int64_t, std::shared_ptr<HttpConnection>>> waiting;
    {
        std::lock_guard lock(connections_mu);
        waiting.reserve(of_address != nullptr ? 16 : connections.size());
        for (const auto& c : connections) {
            if (of_address != nullptr && (c.get() == of_address || c->RemoteAddress() != of_address->RemoteAddress())) {
                continue;
            }
            if (of_address == nullptr && c.get() == newest) continue;
            if (auto since = c->WaitingSince(); since != 0) waiting.emplace_back(since, c);
        }
    }
    n = std::min(n, waiting.size());
    if (n == 0) return 0;
    std::nth_element(waiting.begin(), waiting.begin() + static_cast<std::ptrdiff_t>(n - 1), waiting.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 0; i < n; ++i) waiting[i].second->Evict();
    return n;
}

void HttpServer::Impl::Accept() {
    if (!acceptor.is_open() || draining.load()) return;
    if (static_cast<std::size_t>(stats.connections_open.load()) >= options.max_connections) {
        // Stop accepting until a connection closes; Forget resumes.
        accept_paused.store(true);
        if (static_cast<std::size_t>(stats.connections_open.load()) < options.max_connections &&
            accept_paused.exchange(false)) {
            asio::post(io, [this] { Accept(); });
            return;
        }
        MakeRoomWhenAsked(++pause_epoch);
        return;
    }
    asio::io_context& target = *ios[next_io];
    next_io = (next_io + 1) % ios.size();
    acceptor.async_accept(target, [this, &target](const error_code& ec, tcp::socket socket) {
        if (ec) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
                ec == asio::error::no_buffer_space || ec == asio::error::no_memory) {
                // Out of descriptors: make room and wait instead of failing the same accept in a loop.
                EvictWaiting(std::max<std::size_t>(1, options.max_connections / 64), nullptr);
                accept_backoff.expires_after(kAcceptBackoff);
                accept_backoff.async_wait([this](const error_code& e) {
                    if (!e) Accept();
                });
                return;
            }
            Accept();
            return;
        }
        Admit(target, std::move(socket));
        Accept();
    });
}

// At the cap, idle connections close only for a client that waits to be accepted: one that reached the
// cap itself may be about to send its first request. A later pause, or a close that resumed accepting,
// ends this wait.
void HttpServer::Impl::MakeRoomWhenAsked(std::uint64_t epoch) {
    acceptor.async_wait(tcp::acceptor::wait_read, [this, epoch](const error_code& ec) {
        if (ec || epoch != pause_epoch || !accept_paused.load()) return;
        EvictWaiting(std::max<std::size_t>(1, options.max_connections / 64), nullptr);
        // Connections busy now may turn idle without closing: look again shortly rather than leave a
        // waiting client to the first close.
        room_retry.expires_after(kAcceptBackoff);
        room_retry.async_wait([this, epoch](const error_code& e) {
            if (!e) MakeRoomWhenAsked(epoch);
        });
    });
}

// One client address cannot hold the server's connections: at its limit it makes room among its own
// connections that have not sent a whole header, or the new one is closed.
void HttpServer::Impl::Admit(asio::io_context& target, tcp::socket socket) {
    auto conn = std::make_shared<HttpConnection>(*this, target, std::move(socket));
    const std::size_t cap = options.max_connections_per_address;
    const bool limited = cap > 0 && !conn->RemoteAddress().empty() &&
                         !(options.unlimited_address && options.unlimited_address(conn->RemoteAddress()));
    bool at_cap = false;
    {
        std::lock_guard lock(connections_mu);
        if (draining.load()) {
            stats.connections_refused.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        if (limited) {
            std::size_t& open = per_address[conn->RemoteAddress()];
            at_cap = open >= cap;
            ++open;
            conn->counted_per_address = true;
        }
        connections.insert(conn);
        newest = conn.get();
    }
    stats.connections_accepted.fetch_add(1, std::memory_order_relaxed);
    stats.connections_open.fetch_add(1, std::memory_order_relaxed);
    if (at_cap && EvictWaiting(1, conn.get()) == 0) {
        stats.connections_refused.fetch_add(1, std::memory_order_relaxed);
        conn->ForceClose();
        return;
    }
    conn->Start();
}

HttpServer::HttpServer(const Dispatcher& dispatcher, HttpServerOptions options)
    : impl_(std::make_unique<Impl>(dispatcher, std::move(options))) {
    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (impl_->options.socket_threads == 0) impl_->options.socket_threads = cores;
    if (impl_->options.worker_threads == 0) impl_->options.worker_threads = std::max(4u, cores);
    impl_->workers = std::make_unique<asio::thread_pool>(impl_->options.worker_threads);
    for (unsigned i = 0; i < impl_->options.socket_threads; ++i) {
        impl_->ios.push_back(std::make_unique<asio::io_context>(1));
        impl_->works.push_back(asio::make_work_guard(*impl_->ios.back()));
    }
}

HttpServer::~HttpServer() {
    impl_->work.reset();
    impl_->io.stop();
    impl_->works.clear();
    for (auto& io : impl_->ios) io->stop();
    for (auto& t : impl_->socket_threads) {
        if (t.joinable()) t.join();
    }
    impl_->workers->join();
}

Status HttpServer::Listen() {
    // Every connection is a descriptor: take all the system allows, and keep the cap well under it.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
    }
    std::size_t room = files.rlim_cur > 2 * kReservedDescriptors && files.rlim_cur != RLIM_INFINITY
                           ? static_cast<std::size_t>(files.rlim_cur - kReservedDescriptors) * 3 / 4
                           : kDefaultMaxConnections;
    auto& cap = impl_->options.max_connections;
    if (cap == 0) cap = std::min(kDefaultMaxConnections, room);
    cap = std::max<std::size_t>(1, std::min(cap, room));

    error_code ec;
    auto address = asio::ip::make_address(impl_->options.address, ec);
    if (ec) return Fail("listen tcp " + impl_->options.address + ":" + impl_->options.port + ": " + ec.message());
    unsigned long port = 0;
    try {
        port = std::stoul(impl_->options.port.empty() ? "0" : impl_->options.port);
    } catch (...) {
        return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    }
    if (port > 65535) return Fail("listen tcp: address " + impl_->options.port + ": invalid port");
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    auto& acceptor = impl_->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        return Fail("listen tcp :" + impl_->options.port + ": bind: " + ec.message());
    }
    return {};
}

const HttpStats& HttpServer::Stats() const { return impl_->stats; }

unsigned short HttpServer::BoundPort() const {
    error_code ec;
    auto ep = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void HttpServer::Serve() {
    impl_->Accept();
    // A thread that has run out of work polls for up to idle_spin before it sleeps: a client's next request
    // that comes within it costs no sleep and wake-up, which on a busy host take longer than the work of a
    // quick request. A spin that found nothing does not hold back the next one: under steady load a
    // thread's next request often comes just after a spin ends, and skipping spins would bring back the
    // sleeps they exist to save. While password checks are pending (their threads run at a lower
    // priority) it does not poll at all.
    const fiber::LoopOptions loop{impl_->options.idle_spin, impl_->options.spin_yields,
                                  // Lines written on this thread wait for the next answer it sends or for
                                  // the thread to run out of work, so a request's lines go out in one write.
                                  [] { logger::FlushLines(); }};
    for (auto& io : impl_->ios) {
        impl_->socket_threads.emplace_back([ctx = io.get(), loop] {
            const blocking::SocketThread socket_thread;
            logger::BatchLines();
            fiber::RunLoop(*ctx, loop);
        });
    }
    impl_->io.run();
    for (auto& t : impl_->socket_threads) {
        if (t.joinable()) t.join();
    }
    impl_->socket_threads.clear();
}

Status HttpServer::Shutdown(std::chrono::milliseconds timeout) {
    Impl& s = *impl_;
    std::vector<std::shared_ptr<HttpConnection>> open;
    {
        // Under the lock, so a connection accepted now is either in the list or sees the drain.
        std::lock_guard lock(s.connections_mu);
        s.draining.store(true);
        s.stats.draining.store(true);
        open.assign(s.connections.begin(), s.connections.end());
    }
    asio::post(s.io, [&s] {
        error_code ec;
        s.acceptor.close(ec);
        s.accept_backoff.cancel();
        s.room_retry.cancel();
    });
    s.drain_checks.store(static_cast<int>(open.size()));
    for (auto& conn : open) conn->CloseIfIdle();

    bool drained;
    {
        std::unique_lock lock(s.mu);
        drained = s.idle_cv.wait_for(lock, timeout,
                                     [&s] { return s.drain_checks.load() <= 0 && s.stats.in_flight.load() == 0; });
    }
    {
        std::lock_guard lock(s.connections_mu);
        open.assign(s.connections.begin(), s.connections.end());
    }
    for (auto& conn : open) conn->ForceClose();
    s.work.reset();
    s.io.stop();
    s.works.clear();
    for (auto& io : s.ios) io->stop();
    if (!drained) return Fail("context deadline exceeded");
    return {};
}

}  // namespace kelvora
