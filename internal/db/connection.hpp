#pragma once

// One connection of the pool and the protocol spoken on it: statements prepared once per session and
// sent without blocking, their replies awaited on the socket (a fiber gives its thread back meanwhile),
// every wait bound to the request's cancellation and the statement time limit. Internal to internal/db:
// nothing above this layer includes it.

#include <libpq-fe.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/cancel.hpp"
#include "internal/db/db.hpp"
#include "internal/util/error.hpp"

namespace kelvora::db_detail {

using Clock = std::chrono::steady_clock;

struct Conn {
    PGconn* pg = nullptr;
    std::chrono::steady_clock::time_point opened;
    std::chrono::milliseconds statement_timeout{0};
    std::chrono::microseconds reply_spin{0};
    std::chrono::milliseconds cancel_timeout{0};
    std::shared_ptr<CancelBudget> cancel_budget;
    // The last reply came later than reply_spin: the next waits do not ask their thread to poll.
    bool reply_late = false;
    // Set when the connection's state is unknown (a statement that could not be drained) or the
    // server announced that it is closing the session.
    bool broken = false;
    // The server's last word on a session it closed while idle (FATAL ... (SQLSTATE 57P01)).
    std::string farewell;
    std::string farewell_sqlstate;
    // Statement text -> name of its prepared statement on this session; looked up by the caller's text
    // without a copy.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared;
    // The thread that gave the connection back last (see ThisThread).
    const void* last_thread = nullptr;

    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (pg != nullptr) PQfinish(pg);
    }
    bool Usable() const { return !broken && pg != nullptr && PQstatus(pg) == CONNECTION_OK; }
};

// Slice in which waits look at the cancellation flag.
inline constexpr std::chrono::milliseconds kPollSlice{20};
// How long a cancelled statement may take to end before its connection is given up.
inline constexpr std::chrono::milliseconds kCancelGrace{5000};

// ---- Errors: one line each, as the layers above expect ----
std::string OneLine(std::string_view text);
Error ConnectionError(std::string_view message, const char* sqlstate = "08006");
Error ConnectionError(PGconn* pg);
// Why a connection marked broken is unusable: the server's last word, else libpq's.
Error BrokenError(const Conn& conn);
// A prepared plan that a change of a table invalidated.
bool PlanInvalidated(const Error& e);

// ---- Waits ----
enum class Wait { kReady, kSlice, kFailed };
enum class For { kRead, kWrite, kReadOrWrite };
// Waits at most one slice for the socket; a fiber gives its thread back meanwhile, and its thread polls
// for the socket until `poll_until` (see fiber::WaitDescriptor).
Wait WaitSocket(PGconn* pg, For what, std::chrono::milliseconds slice = kPollSlice, Clock::time_point poll_until = {});

// The bounds of one wait for the server: the request's cancellation and the statement time limit. Once
// either trips, the server is asked to cancel (from another thread: see internal/db/cancel.hpp) and gets a
// grace period to answer. A cancel that cannot reach the server within the connection's cancel_timeout
// would leave the statement running for as long as it likes, so the connection is given up instead.
class Watch {
public:
    Watch(const Conn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) { Restart(); }

    // A new statement's time limit starts now.
    void Restart() { deadline_ = Clock::now() + conn_.statement_timeout; }

    // After one statement of several: a time-out ends with its statement and the next one starts its
    // own. Once the request is cancelled, the statements queued on the server cannot be taken back and a
    // cancel reaches only the one running, so each next one is asked again; they are drained within the
    // grace of the first stop, which keeps the connection. False when the request is cancelled.
    bool NextStatement();
    bool stopped() const { return stop_ != Stop::kNone; }

    // Returns false when the connection has to be given up.
    bool Check();

    Error StoppedError() const;
    // The connection is given up: its state is unknown.
    Error GiveUp(Conn& conn) const;

private:
    enum class Stop { kNone, kCancelled, kTimedOut };
    void AskToCancel(Clock::time_point now);

    const Conn& conn_;
    const Context& ctx_;
    Clock::time_point deadline_{};
    Stop stop_ = Stop::kNone;
    Clock::time_point grace_end_{};
    std::shared_ptr<CancelRequest> cancel_;
    Clock::time_point delivery_end_{};
};

// Sends what libpq could not write at once (the connection is non-blocking).
bool FlushAll(Conn& conn, Watch& watch);
// Waits until PQgetResult will not block.
bool AwaitResult(Conn& conn, Watch& watch);

// The results of one statement, up to the NULL that ends them: the last good one, or the first error.
struct Collected {
    PGresult* ok = nullptr;
    PGresult* failed = nullptr;
    bool unsupported = false;  // COPY
    Collected() = default;
    Collected(const Collected&) = delete;
    Collected& operator=(const Collected&) = delete;
    ~Collected() {
        if (ok != nullptr) PQclear(ok);
        if (failed != nullptr) PQclear(failed);
    }
    void Take(PGresult* res) {
        switch (PQresultStatus(res)) {
            case PGRES_COMMAND_OK:
            case PGRES_TUPLES_OK:
            case PGRES_EMPTY_QUERY:
                if (ok != nullptr) PQclear(ok);
                ok = res;
                return;
            case PGRES_COPY_IN:
            case PGRES_COPY_OUT:
            case PGRES_COPY_BOTH:
                unsupported = true;
                PQclear(res);
                return;
            default:
                if (failed == nullptr) {
                    failed = res;
                } else {
                    PQclear(res);
                }
        }
    }
};

// Reads the results of the statement in flight; false when the connection has to be given up.
bool CollectResults(Conn& conn, Watch& watch, Collected& out);
// What a statement's collected results amount to.
Result<Rows> Outcome(Conn& conn, const Watch& watch, Collected& got);

// The parameters of a statement as libpq takes them; small lists stay on the stack.
class ParamValues {
public:
    explicit ParamValues(const Params& params) {
        if (params.size() > std::size(inline_)) {
            heap_.resize(params.size());
            ptr_ = heap_.data();
        }
        for (std::size_t i = 0; i < params.size(); ++i) ptr_[i] = params[i] ? params[i]->c_str() : nullptr;
    }
    ParamValues(const ParamValues&) = delete;
    ParamValues& operator=(const ParamValues&) = delete;
    const char* const* data() const { return ptr_; }

private:
    const char* inline_[16];
    std::vector<const char*> heap_;
    const char** ptr_ = inline_;
};

// ---- Statements ----
// The checks every statement passes before it is sent; the error a statement gets instead.
std::optional<Error> Refusal(std::string_view sql, const Params& params);
// The name of the statement's prepared form on this connection, preparing it first when there is room;
// null when it runs unprepared. `failed` receives the error of a failed preparation.
const std::string* PreparedName(Conn& conn, const Context& ctx, std::string_view sql, int n,
                                std::optional<Error>& failed);
Result<Rows> RunUnprepared(Conn& conn, const Context& ctx, std::string_view sql, const Params& params);
// Any statement that reaches a connection ends what a read-ahead kept: a read after it must see what it
// did. (A read answered from the read-ahead never gets here.)
void PassReadAhead(const Context& ctx);
// Runs one statement on the connection, bound to ctx and to the statement time limit.
Result<Rows> RunStatement(Conn& conn, const Context& ctx, std::string_view sql, const Params& params);
// Runs independent statements in one round trip (internal/db/pipeline.cpp).
std::vector<Result<Rows>> RunPipeline(Conn& conn, const Context& ctx, std::span<const Statement> statements);
std::vector<Result<Rows>> FailAll(std::size_t n, const Error& e);

// ---- The connection's life ----
// An idle connection whose server went away has the server's goodbye (or EOF) waiting on its socket.
bool StillAlive(Conn& conn);

struct ConnectOptions {
    std::string conninfo;
    std::chrono::milliseconds statement_timeout{0};
    std::chrono::microseconds reply_spin{0};
    std::chrono::milliseconds cancel_timeout{0};
    std::shared_ptr<CancelBudget> cancel_budget;
};
// Opens a connection in non-blocking mode, within `timeout` and ctx's cancellation.
Result<std::unique_ptr<Conn>> Open(const ConnectOptions& options, const Context& ctx,
                                   std::chrono::milliseconds timeout);

}  // namespace kelvora::db_detail
