#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"

namespace kelvora {

// A guarded request reads twice before it can answer: the guard's look-up of the caller, then the
// handler's first read. When a route's handler starts with the same read every time (a list without
// parameters from the request), the database layer sends that read together with the look-up, in one
// round trip, and the handler's read takes its result. The read runs before the guard's verdict, so
// only statements without effects may go ahead (the database layer sends only what its callers marked
// as reads, outside a transaction), and its result is used only when the handler asks for exactly that
// statement with exactly those parameters as the first statement after the look-up; otherwise it is
// dropped unseen.

// A statement and its parameters as text.
struct PlannedRead {
    std::string sql;
    std::vector<std::optional<std::string>> params;
};

// What a route remembers of its handler's first read; shared by the route's requests.
class ReadAheadPlan {
public:
    // The handler's first read as last seen (null: none known), and whether to send it ahead this time.
    struct Candidate {
        std::shared_ptr<const PlannedRead> read;
        bool send = false;
    };
    Candidate Next();
    // The handler's first read was the remembered one.
    void Hit();
    // The handler's first statement was another (null: not a read that may go ahead). A route whose
    // first read changes from request to request (parameters from the request) would waste a read on
    // every request: after each miss in a row it sends nothing for 1, 3, 7, ... up to 63 requests.
    void Miss(std::shared_ptr<const PlannedRead> actual);

private:
    std::mutex mu_;
    std::shared_ptr<const PlannedRead> read_;
    unsigned misses_ = 0;
    unsigned skips_ = 0;
};

// One request's side of the plan, attached to the contexts of the look-up and of the handler. Used by
// one request at a time, so it needs no lock.
class ReadAhead {
public:
    // The database layer's outcome of the read that went ahead.
    class Outcome {
    public:
        virtual ~Outcome() = default;
    };

    explicit ReadAhead(ReadAheadPlan& plan) : plan_(plan) {}
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Before the look-up's statement: what to send with it (null: nothing).
    bool Leading() const { return state_ == State::kLead; }
    const PlannedRead* Planned();
    // After it: the outcome of the planned read (null when none was sent or it failed).
    void Lead(std::unique_ptr<Outcome> outcome);
    // The request's first statement after the look-up is a read (marked so, on the pool): the kept
    // outcome when it is the planned one, else null. Nothing is kept after it.
    std::unique_ptr<Outcome> Follow(std::string_view sql, const std::vector<std::optional<std::string>>& params);
    // It is any other statement: what was kept is dropped, and the route forgets its read.
    void Pass();

private:
    enum class State { kLead, kFollow, kDone };
    ReadAheadPlan& plan_;
    State state_ = State::kLead;
    ReadAheadPlan::Candidate candidate_;
    std::unique_ptr<Outcome> outcome_;
};

Context WithReadAhead(const Context& ctx, std::shared_ptr<ReadAhead> ahead);
// The request's read-ahead, null when ctx carries none.
ReadAhead* FindReadAhead(const Context& ctx);

}  // namespace kelvora
