#include "internal/service/event_feed.hpp"

#include <algorithm>

#include "internal/transformer/event_transformer.hpp"
#include "internal/util/json.hpp"

namespace kelvora {

namespace {

// Streams brought up to the cursor by one statement.
constexpr std::size_t kCatchUpPerStatement = 1000;
// How soon streams behind are looked at again when their clients had plenty unsent.
constexpr auto kClientPause = std::chrono::milliseconds(50);

StreamedEvent Encode(const Event& row) {
    return StreamedEvent{row.ID, row.Type, EncodeJson(EventToContract(row).ToJson())};
}

}  // namespace

EventFeedImpl::EventFeedImpl(const EventRepository& events, Options options) : events_(events), options_(options) {}

EventFeedImpl::~EventFeedImpl() { Stop(); }

void EventFeedImpl::Subscribe(const Uuid& user, std::int64_t after, std::shared_ptr<EventSink> sink) {
    {
        std::lock_guard lock(mu_);
        incoming_.push_back(Sub{user, after, std::move(sink)});
        woken_ = true;
    }
    subscribers_.fetch_add(1, std::memory_order_relaxed);
    cv_.notify_one();
}

void EventFeedImpl::Wake() {
    {
        std::lock_guard lock(mu_);
        woken_ = true;
    }
    cv_.notify_one();
}

void EventFeedImpl::Start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { Loop(); });
}

void EventFeedImpl::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    std::vector<Sub> incoming;
    {
        std::lock_guard lock(mu_);
        incoming.swap(incoming_);
    }
    live_.clear();
    catching_.clear();
    subscribers_.store(0, std::memory_order_relaxed);
}

void EventFeedImpl::Loop() {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now() + options_.tick;
    bool failed = false;
    bool waiting_clients = false;  // every stream behind had plenty unsent last round
    std::unique_lock lock(mu_);
    while (!stopping_) {
        auto until = next_tick;
        // After a failure the round waits for the retry pause, whatever wakes the feed meanwhile.
        if (failed) until = std::min(until, Clock::now() + options_.retry);
        if (waiting_clients) until = std::min(until, Clock::now() + kClientPause);
        cv_.wait_until(lock, until, [&] { return stopping_ || (woken_ && !failed); });
        if (stopping_) break;
        const bool round = woken_ || failed || waiting_clients;
        woken_ = false;
        std::vector<Sub> incoming;
        incoming.swap(incoming_);
        lock.unlock();

        for (Sub& sub : incoming) catching_.push_back(std::move(sub));
        bool progress = false;
        if (round) {
            failed = !ReadNew();
            // Those behind are brought up only to a cursor every event before which was handed out.
            if (!failed) failed = !CatchUp(progress);
        }
        if (Clock::now() >= next_tick) {
            TickAll(Now());
            next_tick = Clock::now() + options_.tick;
        }
        Prune();
        waiting_clients = !failed && !progress && !catching_.empty();

        lock.lock();
        // Streams still behind that were given events: go on at once.
        if (progress && !catching_.empty()) woken_ = true;
    }
}

bool EventFeedImpl::ReadNew() {
    const Context ctx = Context::Background();
    if (!cursor_) {
        // The feed starts from what has committed so far; a stream from an older cursor catches up.
        auto latest = events_.LatestID(ctx);
        if (!latest) return false;
        cursor_ = *latest;
        return true;
    }
    for (;;) {
        auto fresh = events_.ListAfter(ctx, *cursor_, options_.batch);
        if (!fresh) return false;
        for (const AudienceEvent& e : *fresh) {
            std::optional<StreamedEvent> encoded;
            for (const Uuid& user : e.Users) {
                auto it = live_.find(user);
                if (it == live_.end()) continue;
                if (!encoded) encoded = Encode(e.Row);
                for (Sub& sub : it->second) Deliver(sub, *encoded);
            }
            cursor_ = e.Row.ID;
        }
        if (static_cast<std::int64_t>(fresh->size()) < options_.batch) return true;
    }
}

bool EventFeedImpl::CatchUp(bool& progress) {
    if (!cursor_ || catching_.empty()) return true;
    // Those whose clients still have plenty unsent wait for a later round.
    std::vector<std::size_t> asked;
    std::vector<UserCursor> cursors;
    for (std::size_t i = 0; i < catching_.size() && asked.size() < kCatchUpPerStatement; ++i) {
        Sub& sub = catching_[i];
        if (sub.done || sub.sink->Busy()) continue;
        asked.push_back(i);
        cursors.push_back(UserCursor{sub.user, sub.after});
    }
    if (asked.empty()) return true;
    progress = true;
    auto rows = events_.ListForUsers(Context::Background(), cursors, *cursor_, options_.batch);
    if (!rows) return false;
    std::vector<std::int64_t> read(asked.size(), 0);
    std::vector<bool> held(asked.size(), false);
    for (const CursorEvent& e : *rows) {
        if (e.Index >= asked.size()) continue;
        ++read[e.Index];
        Sub& sub = catching_[asked[e.Index]];
        // A client that fell behind on its way up keeps its place and goes on later.
        if (held[e.Index] || sub.sink->Busy()) {
            held[e.Index] = true;
            continue;
        }
        Deliver(sub, Encode(e.Row));
    }
    // One that got all its events up to the cursor, fewer than a batch, goes live.
    std::vector<bool> up(catching_.size(), false);
    for (std::size_t k = 0; k < asked.size(); ++k) up[asked[k]] = read[k] < options_.batch && !held[k];
    std::vector<Sub> behind;
    for (std::size_t i = 0; i < catching_.size(); ++i) {
        Sub& sub = catching_[i];
        if (up[i]) {
            sub.after = std::max(sub.after, *cursor_);
            if (!sub.done) live_[sub.user].push_back(std::move(sub));
        } else {
            behind.push_back(std::move(sub));
        }
    }
    catching_.swap(behind);
    return true;
}

void EventFeedImpl::Deliver(Sub& sub, const StreamedEvent& event) {
    if (sub.done || event.ID <= sub.after) return;
    sub.after = event.ID;
    if (!sub.sink->Deliver(event)) sub.done = true;
}

void EventFeedImpl::TickAll(Time now) {
    for (auto& [user, subs] : live_) {
        for (Sub& sub : subs) {
            if (!sub.done && !sub.sink->Tick(now)) sub.done = true;
        }
    }
    for (Sub& sub : catching_) {
        if (!sub.done && !sub.sink->Tick(now)) sub.done = true;
    }
}

void EventFeedImpl::Prune() {
    std::size_t gone = 0;
    for (auto it = live_.begin(); it != live_.end();) {
        auto& subs = it->second;
        const std::size_t before = subs.size();
        std::erase_if(subs, [](const Sub& s) { return s.done; });
        gone += before - subs.size();
        it = subs.empty() ? live_.erase(it) : std::next(it);
    }
    gone += std::erase_if(catching_, [](const Sub& s) { return s.done; });
    if (gone > 0) subscribers_.fetch_sub(gone, std::memory_order_relaxed);
}

}  // namespace kelvora
