#pragma once

#include <atomic>
#include <boost/container_hash/hash.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/repository/event_repository.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// One event as every stream sends it: encoded once for all of them.
struct StreamedEvent {
    std::int64_t ID = 0;
    std::string Type;
    std::string Json;  // the event as the list shows it
};

// What a stream of one user looks like to the feed. Called on the feed's thread only.
class EventSink {
public:
    virtual ~EventSink() = default;
    // One event after the sink's cursor; false when the sink takes no more (the feed forgets it).
    virtual bool Deliver(const StreamedEvent& event) = 0;
    // About once a second; false when the sink is done.
    virtual bool Tick(Time now) = 0;
    // Holds enough unsent: a stream catching up waits before it is given more.
    virtual bool Busy() const = 0;
};

// Hands each user's new events to the user's streams.
class EventFeed {
public:
    virtual ~EventFeed() = default;
    // The sink gets the user's events after `after`, oldest first, without the types the user muted.
    virtual void Subscribe(const Uuid& user, std::int64_t after, std::shared_ptr<EventSink> sink) = 0;
};

// The feed of one instance: one thread for all of its streams. Woken when events may have committed
// (the LISTEN connection), it reads the events after its own cursor once for every stream and hands
// each to the streams of its audience; a stream that starts behind (a resumed one) is brought up to the
// cursor first, many at once in one statement, and only as fast as its client takes the events. Ids grow
// in commit order, so a cursor never passes an event that commits later.
class EventFeedImpl final : public EventFeed {
public:
    struct Options {
        std::int64_t batch = 1000;  // events per statement, and per stream when catching up
        std::chrono::milliseconds tick{1000};
        // After a failed statement, the next round waits this long.
        std::chrono::milliseconds retry{1000};
    };

    EventFeedImpl(const EventRepository& events, Options options);
    ~EventFeedImpl() override;
    EventFeedImpl(const EventFeedImpl&) = delete;
    EventFeedImpl& operator=(const EventFeedImpl&) = delete;

    void Subscribe(const Uuid& user, std::int64_t after, std::shared_ptr<EventSink> sink) override;
    // New events may have committed.
    void Wake();
    void Start();
    // Ends the thread after the statement in flight and lets every sink go.
    void Stop();
    // Sinks held, for the operators' view.
    std::size_t Subscribers() const { return subscribers_.load(std::memory_order_relaxed); }

private:
    struct Sub {
        Uuid user;
        std::int64_t after = 0;  // its cursor
        std::shared_ptr<EventSink> sink;
        bool done = false;
    };

    void Loop();
    // False when a statement failed.
    bool ReadNew();
    // `progress`: some stream behind was read for.
    bool CatchUp(bool& progress);
    void Deliver(Sub& sub, const StreamedEvent& event);
    void TickAll(Time now);
    void Prune();

    const EventRepository& events_;
    const Options options_;

    std::mutex mu_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool stopping_ = false;
    std::vector<Sub> incoming_;

    // The feed's thread's own.
    std::optional<std::int64_t> cursor_;  // every event up to it was handed out; none before the first read
    std::unordered_map<Uuid, std::vector<Sub>, boost::hash<Uuid>> live_;
    std::vector<Sub> catching_;
    std::atomic<std::size_t> subscribers_{0};
    std::thread thread_;
};

}  // namespace kelvora
