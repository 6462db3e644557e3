/*
 * Keeps a background thread on its own LISTEN connection and turns what arrives there into calls
 * of the wake callback. The thread alternates between listening and pausing until Stop sets a flag
 * and writes to an eventfd, which both waits poll. Notification contents are dropped: the callback
 * learns only that something may have changed.
 */
#include "internal/db/listener.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace kelvora {

namespace {
struct PgClose {
    void operator()(PGconn* pg) const { PQfinish(pg); }
};
}  // namespace

NotificationListener::NotificationListener(Options options, std::function<void()> wake)
    : options_(std::move(options)), wake_(std::move(wake)), stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

NotificationListener::~NotificationListener() {
    Stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void NotificationListener::Start() {
    if (thread_.joinable()) return;
    stopping_.store(false);
    thread_ = std::thread([this] { Run(); });
}

void NotificationListener::Stop() {
    if (!thread_.joinable()) return;
    // Set before the write: a thread woken by the eventfd must already find the flag, since Pause
    // reports the flag and not what poll returned.
    stopping_.store(true);
    const std::uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
    // Empties the eventfd after the join; left readable, it would end the first wait of a thread
    // started later.
    std::uint64_t drained = 0;
    (void)::read(stop_fd_, &drained, sizeof drained);
}

void NotificationListener::Run() {
    auto pause = options_.first_retry;
    while (!stopping_.load()) {
        const std::uint64_t before = connections_.load();
        if (!Listen()) return;
        // A connection that got as far as listening starts the pauses again.
        if (connections_.load() != before) pause = options_.first_retry;
        if (!Pause(pause)) return;
        // With the default options, failures in a row wait 100, 200, 400, 800, 1600, 3200 and then
        // 5000 ms.
        pause = std::min(pause * 2, options_.max_retry);
    }
}

bool NotificationListener::Pause(std::chrono::milliseconds d) {
    pollfd p{stop_fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(d.count()));
    return !stopping_.load();
}

bool NotificationListener::Listen() {
    // A dedicated thread may block in the connect; later keywords override the expanded string.
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {options_.conninfo.c_str(), "UTF8", nullptr};
    std::unique_ptr<PGconn, PgClose> pg(PQconnectdbParams(keywords, values, 1));
    if (pg == nullptr || PQstatus(pg.get()) != CONNECTION_OK) return !stopping_.load();
    // LISTEN takes no bound parameters, so the channel becomes part of the statement text,
    // unquoted.
    const std::string listen = "LISTEN " + options_.channel;
    {
        PGresult* r = PQexec(pg.get(), listen.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) return !stopping_.load();
    }
    connections_.fetch_add(1, std::memory_order_relaxed);
    // What was sent while no connection listened is read from the database by the woken.
    wake_();
    const int fd = PQsocket(pg.get());
    while (!stopping_.load()) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if ((p[1].revents & POLLIN) != 0) return false;
        if (PQconsumeInput(pg.get()) == 0 || PQstatus(pg.get()) != CONNECTION_OK) return !stopping_.load();
        bool any = false;
        // Takes everything queued before waking, so three notifications read together cause one
        // wake. Each PGnotify belongs to the caller, who must free it.
        while (PGnotify* n = PQnotifies(pg.get())) {
            any = true;
            PQfreemem(n);
        }
        if (any) wake_();
    }
    return false;
}

}  // namespace kelvora
