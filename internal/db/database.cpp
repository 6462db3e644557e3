#include "internal/db/database.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace kelvora {

namespace db_detail {

struct Conn {
    PGconn* pg = nullptr;
    std::chrono::steady_clock::time_point opened;
    std::chrono::milliseconds statement_timeout{0};
    std::chrono::microseconds reply_spin{0};
    // Replies in a row that came later than the spin, and statements left before the next spin.
    unsigned spin_misses = 0;
    unsigned spin_skips = 0;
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

}  // namespace db_detail

namespace {

// Identifies the calling thread. A thread takes the connection it used last when it is idle, and a
// returned connection goes first to a waiter of the same thread: its socket thread then needs no wake-up
// from another, and the server process behind the connection keeps running near it.
const void* ThisThread() {
    thread_local const char self = 0;
    return &self;
}

using Clock = std::chrono::steady_clock;
using db_detail::Conn;

// Slice in which waits look at the cancellation flag.
constexpr std::chrono::milliseconds kPollSlice{20};
// How long a cancelled statement may take to end before its connection is given up.
constexpr std::chrono::milliseconds kCancelGrace{5000};

// libpq messages span lines ("...\n\tThis probably means..."); errors travel as one line.
std::string OneLine(std::string_view text) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r'))
            line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (!line.empty()) {
            if (!out.empty()) out += ' ';
            out += line;
        }
        pos = end + 1;
    }
    return out;
}

Error ConnectionError(std::string_view message, const char* sqlstate = "08006") {
    std::string text = OneLine(message);
    if (text.empty()) text = "connection to the database lost";
    return Error::Database(std::move(text), sqlstate);
}

Error ConnectionError(PGconn* pg) { return ConnectionError(pg == nullptr ? "" : PQerrorMessage(pg)); }

// The same refusal the server gives: text parameters cannot carry NUL bytes.
Error NulByteError() {
    return Error::Database("ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)", "22021");
}

Error ResultError(const PGresult* res, PGconn* pg) {
    const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
    const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
    if (primary == nullptr) {
        // Made by libpq itself, typically a lost connection.
        std::string text = OneLine(PQresultErrorMessage(res));
        if (text.empty() && pg != nullptr) text = OneLine(PQerrorMessage(pg));
        if (code == nullptr && pg != nullptr && PQstatus(pg) != CONNECTION_OK) return ConnectionError(text);
        return Error::Database(text.empty() ? "database error" : text, code == nullptr ? "" : code);
    }
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity == nullptr) severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
    std::string sqlstate = code == nullptr ? "" : code;
    std::string text = std::string(severity == nullptr ? "ERROR" : severity) + ": " + OneLine(primary) + " (SQLSTATE " +
                       sqlstate + ")";
    return Error::Database(std::move(text), std::move(sqlstate));
}

enum class Wait { kReady, kSlice, kFailed };
enum class For { kRead, kWrite, kReadOrWrite };

// Waits at most one slice for the socket; a fiber gives its thread back meanwhile.
Wait WaitSocket(PGconn* pg, For what, std::chrono::milliseconds slice = kPollSlice) {
    int fd = PQsocket(pg);
    if (fd < 0) return Wait::kFailed;
    switch (fiber::WaitDescriptor(fd, what != For::kWrite, what != For::kRead, slice)) {
        case fiber::Ready::kReady:
            return Wait::kReady;
        case fiber::Ready::kTimedOut:
            return Wait::kSlice;
        case fiber::Ready::kFailed:
            break;
    }
    return Wait::kFailed;
}

void SendCancel(PGconn* pg) {
    PGcancel* cancel = PQgetCancel(pg);
    if (cancel == nullptr) return;
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
}

// Notices are not shown; a FATAL that arrives while the connection is idle (the server is shutting
// down or the session was terminated) is libpq's only sign before EOF, so the connection is given up.
void ReceiveNotice(void* arg, const PGresult* res) {
    const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity != nullptr && (std::strcmp(severity, "FATAL") == 0 || std::strcmp(severity, "PANIC") == 0)) {
        auto* conn = static_cast<Conn*>(arg);
        conn->broken = true;
        Error said = ResultError(res, nullptr);
        conn->farewell = said.message();
        conn->farewell_sqlstate = said.sqlstate();
    }
}

Error BrokenError(const Conn& conn) {
    if (!conn.farewell.empty()) return Error::Database(conn.farewell, conn.farewell_sqlstate);
    return ConnectionError(conn.pg);
}

// Statements are prepared once per connection and then only executed: the service's SQL is a fixed set
// of texts, so the server parses and plans each of them once per session instead of on every call.
constexpr std::size_t kMaxPreparedPerConnection = 1024;

bool PlanInvalidated(const Error& e) { return e.sqlstate() == "0A000" || e.sqlstate() == "26000"; }

// The bounds of one wait for the server: the request's cancellation and the statement time limit. Once
// either trips, the server is asked to cancel and gets a grace period to answer.
class Watch {
public:
    Watch(const Conn& conn, const Context& ctx) : conn_(conn), ctx_(ctx) { Restart(); }

    // A new statement's time limit starts now.
    void Restart() { deadline_ = Clock::now() + conn_.statement_timeout; }

    // After one statement of several: a time-out ends with its statement and the next one starts its
    // own. Once the request is cancelled, the statements queued on the server cannot be taken back and a
    // cancel reaches only the one running, so each next one is asked again; they are drained within the
    // grace of the first stop, which keeps the connection. False when the request is cancelled.
    bool NextStatement() {
        if (stop_ == Stop::kTimedOut && !ctx_.Cancelled()) stop_ = Stop::kNone;
        if (stop_ == Stop::kNone && !ctx_.Cancelled()) {
            Restart();
            return true;
        }
        if (stop_ == Stop::kNone) {
            stop_ = Stop::kCancelled;
            grace_end_ = Clock::now() + kCancelGrace;
        }
        SendCancel(conn_.pg);
        return false;
    }
    bool stopped() const { return stop_ != Stop::kNone; }

    // Returns false when the connection has to be given up.
    bool Check() {
        auto now = Clock::now();
        if (stop_ == Stop::kNone) {
            if (ctx_.Cancelled()) {
                stop_ = Stop::kCancelled;
            } else if (conn_.statement_timeout.count() > 0 && now >= deadline_) {
                stop_ = Stop::kTimedOut;
            }
            if (stop_ != Stop::kNone) {
                SendCancel(conn_.pg);
                grace_end_ = now + kCancelGrace;
            }
            return true;
        }
        return now < grace_end_;
    }

    Error StoppedError() const {
        if (stop_ == Stop::kTimedOut) {
            return Error::Database("ERROR: canceling statement due to statement timeout (SQLSTATE 57014)", "57014");
        }
        return Error::Cancelled();
    }

    // The connection is given up: its state is unknown.
    Error GiveUp(Conn& conn) const {
        conn.broken = true;
        return stop_ == Stop::kNone ? ConnectionError(conn.pg) : StoppedError();
    }

private:
    enum class Stop { kNone, kCancelled, kTimedOut };
    const Conn& conn_;
    const Context& ctx_;
    Clock::time_point deadline_{};
    Stop stop_ = Stop::kNone;
    Clock::time_point grace_end_{};
};

// Sends what libpq could not write at once (the connection is non-blocking).
bool FlushAll(Conn& conn, Watch& watch) {
    for (;;) {
        int f = PQflush(conn.pg);
        if (f == 0) return true;
        if (f < 0) return false;
        Wait w = WaitSocket(conn.pg, For::kReadOrWrite);
        if (w == Wait::kFailed) return false;
        if (w == Wait::kReady && PQconsumeInput(conn.pg) == 0) return false;
        if (!watch.Check()) return false;
    }
}

// A connection is held from its statement to the reply, so under load the pool's throughput is bounded
// by how soon a reply is read. On a fiber, waiting for it costs a sleep, a wake-up and a turn behind the
// thread's other work; a reply from a near server usually comes sooner than that, so a fiber first
// reads for up to reply_spin, giving its processor to any other runnable thread between reads (the
// server process it waits for may be queued behind it). A connection whose replies miss the spin (a far
// server, slow statements) skips it for 1, 3, 7, ... up to 63 statements after each miss in a row, so
// polling in vain costs a small share of the spin while one late reply among quick ones costs little.
constexpr unsigned kMaxSpinBackoff = 6;

void SpinForReply(Conn& conn) {
    // A blocked thread is woken by the reply itself; polling there bought nothing in registrations.
    if (conn.reply_spin.count() <= 0 || !fiber::Active()) return;
    if (conn.spin_skips > 0) {
        --conn.spin_skips;
        return;
    }
    const auto until = Clock::now() + conn.reply_spin;
    do {
        // A failed read is seen again, and reported, by the wait that follows.
        if (PQconsumeInput(conn.pg) == 0 || !PQisBusy(conn.pg)) {
            conn.spin_misses = 0;
            return;
        }
        sched_yield();
    } while (Clock::now() < until);
    conn.spin_misses = std::min(conn.spin_misses + 1, kMaxSpinBackoff);
    conn.spin_skips = (1u << conn.spin_misses) - 1;
}

// Waits until PQgetResult will not block.
bool AwaitResult(Conn& conn, Watch& watch) {
    if (PQisBusy(conn.pg)) SpinForReply(conn);
    while (PQisBusy(conn.pg)) {
        Wait w = WaitSocket(conn.pg, For::kRead);
        if (w == Wait::kFailed || (w == Wait::kReady && PQconsumeInput(conn.pg) == 0) || !watch.Check()) return false;
    }
    return true;
}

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
bool CollectResults(Conn& conn, Watch& watch, Collected& out) {
    for (;;) {
        if (!AwaitResult(conn, watch)) return false;
        PGresult* res = PQgetResult(conn.pg);
        if (res == nullptr) return true;
        out.Take(res);
        if (out.unsupported) return false;
        if (PQstatus(conn.pg) != CONNECTION_OK) return true;
    }
}

// What a statement's collected results amount to.
Result<Rows> Outcome(Conn& conn, const Watch& watch, Collected& got) {
    PGconn* pg = conn.pg;
    if (got.failed != nullptr) {
        Error err = ResultError(got.failed, pg);
        // A statement stopped by us reports why it was stopped.
        if (watch.stopped() && err.sqlstate() == "57014") return Fail(watch.StoppedError());
        return Fail(std::move(err));
    }
    if (PQstatus(pg) != CONNECTION_OK) return Fail(ConnectionError(pg));
    if (got.ok == nullptr) return Fail(Error::Internal("the statement returned no result"));
    return Rows(std::exchange(got.ok, nullptr));
}

// Sends one request with `send` and collects its result, bound to ctx and to the statement time limit.
template <class Send>
Result<Rows> Roundtrip(Conn& conn, const Context& ctx, Send&& send) {
    if (ctx.Cancelled()) return Fail(Error::Cancelled());
    PGconn* pg = conn.pg;
    if (send(pg) == 0) {
        if (PQstatus(pg) != CONNECTION_OK) return Fail(ConnectionError(pg));
        conn.broken = true;  // state unknown
        return Fail(Error::Internal(OneLine(PQerrorMessage(pg))));
    }
    Watch watch(conn, ctx);
    if (!FlushAll(conn, watch)) return Fail(watch.GiveUp(conn));
    Collected got;
    if (!CollectResults(conn, watch, got)) {
        if (got.unsupported) {
            conn.broken = true;
            return Fail(Error::Internal("COPY is not supported through this interface"));
        }
        return Fail(watch.GiveUp(conn));
    }
    return Outcome(conn, watch, got);
}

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

// The checks every statement passes before it is sent; the error a statement gets instead.
std::optional<Error> Refusal(std::string_view sql, const Params& params) {
    if (params.size() > 65535) return Error::Internal("a statement takes at most 65535 parameters");
    if (sql.find('\0') != std::string_view::npos) return NulByteError();
    for (const auto& p : params) {
        if (p && p->find('\0') != std::string::npos) return NulByteError();
    }
    return std::nullopt;
}

// The name of the statement's prepared form on this connection, preparing it first when there is room;
// null when it runs unprepared. `failed` receives the error of a failed preparation.
const std::string* PreparedName(Conn& conn, const Context& ctx, std::string_view sql, int n,
                                std::optional<Error>& failed) {
    if (sql.starts_with(kPlanEachRun)) return nullptr;
    auto it = conn.prepared.find(sql);
    if (it != conn.prepared.end()) return &it->second;
    if (conn.prepared.size() >= kMaxPreparedPerConnection) return nullptr;
    std::string text(sql);
    std::string name = "k" + std::to_string(conn.prepared.size() + 1);
    auto prepared =
        Roundtrip(conn, ctx, [&](PGconn* pg) { return PQsendPrepare(pg, name.c_str(), text.c_str(), n, nullptr); });
    if (!prepared) {
        failed = prepared.error();
        return nullptr;
    }
    return &conn.prepared.emplace(std::move(text), std::move(name)).first->second;
}

Result<Rows> RunUnprepared(Conn& conn, const Context& ctx, std::string_view sql, const Params& params) {
    std::string text(sql);
    ParamValues values(params);
    const int n = static_cast<int>(params.size());
    return Roundtrip(conn, ctx, [&](PGconn* pg) {
        return PQsendQueryParams(pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0);
    });
}

// The result of a read that went ahead with a guard's look-up, kept for the request's next statement.
struct RowsAhead final : ReadAhead::Outcome {
    explicit RowsAhead(Result<Rows> r) : rows(std::move(r)) {}
    Result<Rows> rows;
};

// Any statement that reaches a connection ends what a read-ahead kept: a read after it must see what it
// did. (A read answered from the read-ahead never gets here.)
void PassReadAhead(const Context& ctx) {
    if (ReadAhead* ahead = FindReadAhead(ctx)) ahead->Pass();
}

// Runs one statement on the connection, bound to ctx and to the statement time limit.
Result<Rows> RunStatement(Conn& conn, const Context& ctx, std::string_view sql, const Params& params) {
    PassReadAhead(ctx);
    if (ctx.Cancelled()) return Fail(Error::Cancelled());
    if (!conn.Usable()) {
        conn.broken = true;
        return Fail(BrokenError(conn));
    }
    if (auto refused = Refusal(sql, params)) return Fail(std::move(*refused));
    const int n = static_cast<int>(params.size());
    std::optional<Error> failed;
    const std::string* name = PreparedName(conn, ctx, sql, n, failed);
    if (failed) return Fail(std::move(*failed));
    if (name == nullptr) return RunUnprepared(conn, ctx, sql, params);
    ParamValues values(params);
    auto result = Roundtrip(conn, ctx, [&](PGconn* pg) {
        return PQsendQueryPrepared(pg, name->c_str(), n, values.data(), nullptr, nullptr, 0);
    });
    // A table changed under a prepared plan: forget it and, outside a transaction, run the text anew.
    if (!result && PlanInvalidated(result.error()) && conn.Usable() && PQtransactionStatus(conn.pg) == PQTRANS_IDLE) {
        conn.prepared.erase(conn.prepared.find(sql));
        return RunUnprepared(conn, ctx, sql, params);
    }
    return result;
}

// libpq writes out what it holds at every sync of a pipeline, so statements sent together would leave in
// as many packets, each one a wake-up of the server. Corked, the socket sends them as one when uncorked.
// (A Unix socket has no cork: it is left as it is.)
class Cork {
public:
    explicit Cork(PGconn* pg) : fd_(PQsocket(pg)) {
        int on = 1;
        corked_ = fd_ >= 0 && setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
    }
    ~Cork() { Release(); }
    Cork(const Cork&) = delete;
    Cork& operator=(const Cork&) = delete;
    void Release() {
        if (!corked_) return;
        corked_ = false;
        int off = 0;
        (void)setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
    }

private:
    int fd_;
    bool corked_ = false;
};

std::vector<Result<Rows>> FailAll(std::size_t n, const Error& e) {
    std::vector<Result<Rows>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(Fail(e));
    return out;
}

// Runs independent statements outside a transaction in one round trip: pipeline mode with a sync after
// each statement, so each is its own implicit transaction and one's failure leaves the others alone,
// exactly as if they ran one after another. Each statement gets its own time limit.
std::vector<Result<Rows>> RunPipeline(Conn& conn, const Context& ctx, std::span<const Statement> statements) {
    PassReadAhead(ctx);
    std::vector<Result<Rows>> out = FailAll(statements.size(), Error::Internal("statement not run"));
    if (ctx.Cancelled()) {
        for (auto& r : out) r = Fail(Error::Cancelled());
        return out;
    }
    if (!conn.Usable()) {
        conn.broken = true;
        for (auto& r : out) r = Fail(BrokenError(conn));
        return out;
    }
    // Everything checked and prepared first; only executions go into the pipeline.
    std::vector<std::size_t> sent;
    std::vector<const std::string*> names(statements.size(), nullptr);
    sent.reserve(statements.size());
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const Statement& st = statements[i];
        if (auto refused = Refusal(st.sql, st.params)) {
            out[i] = Fail(std::move(*refused));
            continue;
        }
        std::optional<Error> failed;
        names[i] = PreparedName(conn, ctx, st.sql, static_cast<int>(st.params.size()), failed);
        if (failed) {
            out[i] = Fail(std::move(*failed));
        } else if (names[i] == nullptr) {
            out[i] = RunUnprepared(conn, ctx, st.sql, st.params);
        } else {
            sent.push_back(i);
            continue;
        }
        if (!conn.Usable()) {
            // The connection went away while preparing: nothing else can run on it.
            conn.broken = true;
            const Error lost = BrokenError(conn);
            for (std::size_t k : sent) out[k] = Fail(lost);
            for (std::size_t k = i + 1; k < statements.size(); ++k) out[k] = Fail(lost);
            return out;
        }
    }
    if (sent.empty()) return out;
    if (sent.size() == 1) {
        out[sent[0]] = RunStatement(conn, ctx, statements[sent[0]].sql, statements[sent[0]].params);
        return out;
    }

    PGconn* pg = conn.pg;
    auto fail_rest = [&](std::size_t from, const Error& e) {
        for (std::size_t k = from; k < sent.size(); ++k) out[sent[k]] = Fail(e);
    };
    if (PQenterPipelineMode(pg) == 0) {
        for (std::size_t i : sent) out[i] = RunStatement(conn, ctx, statements[i].sql, statements[i].params);
        return out;
    }
    Cork cork(pg);
    for (std::size_t k = 0; k < sent.size(); ++k) {
        const Statement& st = statements[sent[k]];
        ParamValues values(st.params);
        if (PQsendQueryPrepared(pg, names[sent[k]]->c_str(), static_cast<int>(st.params.size()), values.data(), nullptr,
                                nullptr, 0) == 0 ||
            PQpipelineSync(pg) == 0) {
            // Whatever went out cannot be matched to its statement any more.
            conn.broken = true;
            fail_rest(
                0, PQstatus(pg) != CONNECTION_OK ? ConnectionError(pg) : Error::Internal(OneLine(PQerrorMessage(pg))));
            return out;
        }
    }
    cork.Release();
    Watch watch(conn, ctx);
    if (!FlushAll(conn, watch)) {
        fail_rest(0, watch.GiveUp(conn));
        return out;
    }
    std::vector<std::size_t> invalidated;
    std::size_t cancelled_from = sent.size();
    auto finish = [&]() -> std::vector<Result<Rows>> {
        for (std::size_t k = cancelled_from; k < sent.size(); ++k) out[sent[k]] = Fail(Error::Cancelled());
        return std::move(out);
    };
    for (std::size_t k = 0; k < sent.size(); ++k) {
        Collected got;
        if (!CollectResults(conn, watch, got)) {
            if (got.unsupported) {
                conn.broken = true;
                fail_rest(k, Error::Internal("COPY is not supported through this interface"));
            } else {
                fail_rest(k, watch.GiveUp(conn));
            }
            return finish();
        }
        out[sent[k]] = Outcome(conn, watch, got);
        if (PQstatus(pg) != CONNECTION_OK) {
            fail_rest(k + 1, ConnectionError(pg));
            return finish();
        }
        // The statement's sync point.
        if (!AwaitResult(conn, watch)) {
            fail_rest(k + 1, watch.GiveUp(conn));
            return finish();
        }
        PGresult* sync = PQgetResult(pg);
        const bool synced = sync != nullptr && PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
        if (sync != nullptr) PQclear(sync);
        if (!synced) {
            conn.broken = true;
            fail_rest(k + 1, Error::Internal("unexpected result in a pipeline"));
            return finish();
        }
        if (!out[sent[k]] && PlanInvalidated(out[sent[k]].error())) invalidated.push_back(sent[k]);
        // What ran after a cancellation is not wanted, whatever its outcome.
        if (k + 1 < sent.size() && !watch.NextStatement()) cancelled_from = std::min(cancelled_from, k + 1);
    }
    for (std::size_t k = cancelled_from; k < sent.size(); ++k) out[sent[k]] = Fail(Error::Cancelled());
    if (PQexitPipelineMode(pg) == 0) conn.broken = true;
    // A table changed under a prepared plan: forget it and run the text anew, as a single statement does.
    for (std::size_t i : invalidated) {
        if (!conn.Usable() || PQtransactionStatus(pg) != PQTRANS_IDLE) break;
        if (auto it = conn.prepared.find(statements[i].sql); it != conn.prepared.end()) conn.prepared.erase(it);
        out[i] = RunUnprepared(conn, ctx, statements[i].sql, statements[i].params);
    }
    return out;
}

// An idle connection whose server went away has the server's goodbye (or EOF) waiting on its socket.
bool StillAlive(Conn& conn) {
    if (!conn.Usable()) return false;
    for (int i = 0; i < 4; ++i) {
        Wait w = WaitSocket(conn.pg, For::kRead, std::chrono::milliseconds(0));
        if (w == Wait::kSlice) return true;
        if (w == Wait::kFailed) return false;
        if (PQconsumeInput(conn.pg) == 0) return false;
        // Parsing happens here: a FATAL notice marks the connection broken.
        while (PGnotify* n = PQnotifies(conn.pg)) PQfreemem(n);
        if (!conn.Usable()) return false;
    }
    return conn.Usable();
}

void AppendConninfoValue(std::string& out, std::string_view key, std::string_view value) {
    if (value.empty()) return;
    if (!out.empty()) out += ' ';
    out += key;
    out += "='";
    for (char c : value) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    out += '\'';
}

// `options` splits its value at white space; a backslash keeps the next character.
std::string OptionValue(std::string_view value) {
    std::string out;
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool ParseInt(std::string_view text, std::int64_t& out) {
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && p == text.data() + text.size();
}

Error ReadError(std::string_view what, std::string_view text) {
    return Error::Internal("cannot read \"" + std::string(text.substr(0, 64)) + "\" as " + std::string(what));
}

}  // namespace

// ---- Handles ----

std::vector<Result<Rows>> Db::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    std::vector<Result<Rows>> out;
    out.reserve(statements.size());
    for (const auto& st : statements) out.push_back(Exec(ctx, st.sql, st.params));
    return out;
}

// ---- Parameters ----

ParamValue Param(const Uuid& v) { return UuidText(v); }
ParamValue Param(const Time& v) { return FormatUtc(v); }

namespace {

// Elements quoted with " and \\ escaped; an absent optional is NULL.
template <class Item>
std::string Literal(const std::vector<Item>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        std::string_view item;
        if constexpr (std::is_same_v<Item, std::string>) {
            item = items[i];
        } else {
            if (!items[i]) {
                out += "NULL";
                continue;
            }
            item = *items[i];
        }
        out += '"';
        for (char c : item) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += '}';
    return out;
}

}  // namespace

std::string ArrayLiteral(const std::vector<std::string>& items) { return Literal(items); }

ParamValue ArrayParam(const std::vector<std::string>& items) { return Literal(items); }
ParamValue ArrayParam(const std::vector<std::optional<std::string>>& items) { return Literal(items); }

ParamValue ArrayParam(const std::vector<Uuid>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += UuidText(items[i]);
    }
    out += '}';
    return out;
}

// ---- Values ----

Status ReadValue(RawValue raw, std::string& out) {
    out = raw ? std::string(*raw) : std::string();
    return {};
}

Status ReadValue(RawValue raw, std::int64_t& out) {
    if (!raw) {
        out = 0;
        return {};
    }
    if (!ParseInt(*raw, out)) return Fail(ReadError("integer", *raw));
    return {};
}

Status ReadValue(RawValue raw, int& out) {
    std::int64_t v = 0;
    if (auto s = ReadValue(raw, v); !s) return s;
    if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
        return Fail(ReadError("integer", *raw));
    }
    out = static_cast<int>(v);
    return {};
}

Status ReadValue(RawValue raw, double& out) {
    if (!raw) {
        out = 0;
        return {};
    }
    auto [p, ec] = std::from_chars(raw->data(), raw->data() + raw->size(), out);
    if (ec != std::errc() || p != raw->data() + raw->size()) return Fail(ReadError("number", *raw));
    return {};
}

Status ReadValue(RawValue raw, bool& out) {
    if (!raw) {
        out = false;
        return {};
    }
    if (*raw == "t" || *raw == "true") {
        out = true;
    } else if (*raw == "f" || *raw == "false") {
        out = false;
    } else {
        return Fail(ReadError("boolean", *raw));
    }
    return {};
}

Status ReadValue(RawValue raw, Uuid& out) {
    if (!raw) {
        out = kNilUuid;
        return {};
    }
    auto id = ParseUuid(*raw);
    if (!id) return Fail(ReadError("uuid", *raw));
    out = *id;
    return {};
}

Status ReadValue(RawValue raw, Time& out) {
    if (!raw) {
        out = kZeroTime;
        return {};
    }
    auto t = ParsePgTimestamp(*raw);
    if (!t) return Fail(ReadError("timestamp", *raw));
    out = *t;
    return {};
}

Status ReadValue(RawValue raw, JSONB& out) {
    auto v = JsonbScan(raw);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
}

// ---- Rows ----

Rows::~Rows() {
    if (res_ != nullptr) PQclear(res_);
}

Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        if (res_ != nullptr) PQclear(res_);
        res_ = std::exchange(other.res_, nullptr);
    }
    return *this;
}

int Rows::size() const { return res_ == nullptr ? 0 : PQntuples(res_); }
int Rows::columns() const { return res_ == nullptr ? 0 : PQnfields(res_); }

int Rows::Column(std::string_view name) const {
    // PQfnumber folds case and parses quotes; names here are exact.
    for (int c = 0, n = columns(); c < n; ++c) {
        if (name == PQfname(res_, c)) return c;
    }
    return -1;
}

std::string_view Rows::ColumnName(int c) const {
    if (res_ == nullptr || c < 0 || c >= columns()) return {};
    return PQfname(res_, c);
}

bool Rows::IsNull(int r, int c) const { return res_ == nullptr || PQgetisnull(res_, r, c) != 0; }

std::string_view Rows::Text(int r, int c) const {
    if (IsNull(r, c)) return {};
    return {PQgetvalue(res_, r, c), static_cast<std::size_t>(PQgetlength(res_, r, c))};
}

RawValue Rows::Raw(int r, int c) const {
    if (IsNull(r, c)) return std::nullopt;
    return Text(r, c);
}

std::int64_t Rows::affected() const {
    if (res_ == nullptr) return 0;
    std::int64_t n = 0;
    std::string_view text = PQcmdTuples(res_);
    if (text.empty() || !ParseInt(text, n)) return 0;
    return n;
}

std::string_view Rows::command() const { return res_ == nullptr ? std::string_view() : PQcmdStatus(res_); }

// ---- Connection string ----

std::string LibpqConninfo(std::string_view host, std::string_view port, std::string_view dbname, std::string_view user,
                          std::string_view password, std::string_view sslmode, std::string_view timezone) {
    std::string out;
    AppendConninfoValue(out, "host", host);
    AppendConninfoValue(out, "port", port);
    AppendConninfoValue(out, "dbname", dbname);
    AppendConninfoValue(out, "user", user);
    AppendConninfoValue(out, "password", password);
    AppendConninfoValue(out, "sslmode", sslmode);
    if (!timezone.empty()) AppendConninfoValue(out, "options", "-c TimeZone=" + OptionValue(timezone));
    return out;
}

// ---- Pooled connection ----

PooledConn::PooledConn(Postgres* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
PooledConn::PooledConn(PooledConn&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}
PooledConn& PooledConn::operator=(PooledConn&& other) noexcept {
    if (this != &other) {
        Release();
        pool_ = std::exchange(other.pool_, nullptr);
        conn_ = std::move(other.conn_);
    }
    return *this;
}
PooledConn::~PooledConn() { Release(); }

void PooledConn::Release() {
    if (conn_ != nullptr && pool_ != nullptr) pool_->Return(std::move(conn_));
    conn_.reset();
    pool_ = nullptr;
}

Result<Rows> PooledConn::Exec(const Context& ctx, std::string_view sql, const Params& params) {
    if (conn_ == nullptr) return Fail(Error::Internal("connection already released"));
    return RunStatement(*conn_, ctx, sql, params);
}

std::vector<Result<Rows>> PooledConn::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    if (conn_ == nullptr) {
        return FailAll(statements.size(), Error::Internal("connection already released"));
    }
    return RunPipeline(*conn_, ctx, statements);
}

PGTransactionStatusType PooledConn::TransactionStatus() const {
    return conn_ == nullptr || conn_->pg == nullptr ? PQTRANS_UNKNOWN : PQtransactionStatus(conn_->pg);
}

// ---- Pool ----

Postgres::Postgres(PostgresOptions options) : options_(std::move(options)) {
    max_idle_ = options_.max_idle < 0 ? 0 : options_.max_idle;
    if (options_.max_open > 0 && max_idle_ > options_.max_open) max_idle_ = options_.max_open;
}

Postgres::~Postgres() {
    std::deque<std::unique_ptr<Conn>> idle;
    {
        std::lock_guard lock(mu_);
        idle.swap(idle_);
    }
}

Result<Rows> Postgres::Exec(const Context& ctx, std::string_view sql, const Params& params) {
    auto conn = Acquire(ctx);
    if (!conn) return Fail(conn.error());
    return conn->Exec(ctx, sql, params);
}

Result<Rows> Postgres::Read(const Context& ctx, std::string_view sql, const Params& params) {
    ReadAhead* ahead = FindReadAhead(ctx);
    if (ahead == nullptr) return Exec(ctx, sql, params);
    if (ahead->Leading()) return Lead(ctx, *ahead, sql, params);
    // Only this layer makes outcomes. A request whose client has gone gets what its statement would.
    if (auto outcome = ahead->Follow(sql, params)) {
        if (ctx.Cancelled()) return Fail(Error::Cancelled());
        return std::move(static_cast<RowsAhead&>(*outcome).rows);
    }
    return Exec(ctx, sql, params);
}

Result<Rows> Postgres::Lead(const Context& ctx, ReadAhead& ahead, std::string_view sql, const Params& params) {
    const PlannedRead* planned = ahead.Planned();
    if (planned == nullptr) {
        auto rows = Exec(ctx, sql, params);
        ahead.Lead(nullptr);
        return rows;
    }
    const Statement both[] = {{std::string(sql), params}, {planned->sql, planned->params}};
    auto results = ExecAll(ctx, both);
    // A failed read is left to the handler, which runs it again and reports its own error.
    ahead.Lead(results[1] ? std::make_unique<RowsAhead>(std::move(results[1])) : nullptr);
    return std::move(results[0]);
}

std::vector<Result<Rows>> Postgres::ExecAll(const Context& ctx, std::span<const Statement> statements) {
    if (statements.size() <= 1) return Db::ExecAll(ctx, statements);
    auto conn = Acquire(ctx);
    if (!conn) return FailAll(statements.size(), conn.error());
    return conn->ExecAll(ctx, statements);
}

Status Postgres::Ping(const Context& ctx) {
    auto r = Exec(ctx, "SELECT 1");
    if (!r) return Fail(r.error());
    return {};
}

Status Postgres::Ping(const Context& ctx, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    auto conn = AcquireUntil(ctx, deadline, true);
    if (!conn) return Fail(conn.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return Fail(Error::Unavailable("database ping timed out"));
    // The limit applies to this statement only; the connection goes back with the configured one.
    conn->conn_->statement_timeout = left;
    auto r = conn->Exec(ctx, "SELECT 1");
    if (conn->conn_ != nullptr) conn->conn_->statement_timeout = options_.statement_timeout;
    if (!r) return Fail(r.error());
    return {};
}

PoolStats Postgres::Stats() const {
    std::lock_guard lock(mu_);
    return PoolStats{open_, static_cast<int>(idle_.size()), waiting_, waits_, acquire_timeouts_};
}

Result<PooledConn> Postgres::Acquire(const Context& ctx) {
    return AcquireUntil(ctx, Clock::now() + options_.acquire_timeout, false);
}

Result<PooledConn> Postgres::AcquireUntil(const Context& ctx, Clock::time_point deadline, bool connect_by_deadline) {
    const auto lifetime = std::chrono::seconds(options_.max_lifetime_seconds);
    std::unique_lock lock(mu_);
    bool counted_waiting = false;
    auto stop_waiting = [&]() {
        if (counted_waiting) --waiting_;
        counted_waiting = false;
    };
    for (;;) {
        if (ctx.Cancelled()) {
            stop_waiting();
            return Fail(Error::Cancelled());
        }
        while (!idle_.empty()) {
            auto mine = std::find_if(idle_.rbegin(), idle_.rend(),
                                     [](const auto& c) { return c->last_thread == ThisThread(); });
            auto at = mine == idle_.rend() ? std::prev(idle_.end()) : std::prev(mine.base());
            std::unique_ptr<Conn> conn = std::move(*at);
            idle_.erase(at);
            lock.unlock();
            bool fresh = options_.max_lifetime_seconds <= 0 || Clock::now() - conn->opened < lifetime;
            if (fresh && StillAlive(*conn)) {
                lock.lock();
                stop_waiting();
                return PooledConn(this, std::move(conn));
            }
            conn.reset();  // closes outside the lock
            lock.lock();
            --open_;
        }
        if (options_.max_open <= 0 || open_ < options_.max_open) {
            ++open_;
            stop_waiting();
            lock.unlock();
            auto limit = options_.connect_timeout;
            if (connect_by_deadline) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                limit = std::min(limit, std::max(left, std::chrono::milliseconds(1)));
            }
            auto conn = Connect(ctx, limit);
            if (!conn) {
                lock.lock();
                --open_;
                WakeWaiter();
                return Fail(conn.error());
            }
            return PooledConn(this, std::move(*conn));
        }
        if (Clock::now() >= deadline) {
            stop_waiting();
            ++acquire_timeouts_;
            return Fail(Error::Unavailable("database pool exhausted"));
        }
        if (!counted_waiting) {
            ++waits_;
            ++waiting_;
            counted_waiting = true;
        }
        fiber::Signal freed;
        waiters_.push_back({&freed, ThisThread()});
        lock.unlock();
        (void)freed.WaitFor(kPollSlice);
        lock.lock();
        // Still queued unless a returned connection woke it.
        auto queued =
            std::find_if(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.signal == &freed; });
        if (queued != waiters_.end()) waiters_.erase(queued);
    }
}

void Postgres::Return(std::unique_ptr<Conn> conn) {
    conn->last_thread = ThisThread();
    bool keep = conn->Usable() && PQtransactionStatus(conn->pg) == PQTRANS_IDLE &&
                (options_.max_lifetime_seconds <= 0 ||
                 Clock::now() - conn->opened < std::chrono::seconds(options_.max_lifetime_seconds));
    {
        std::lock_guard lock(mu_);
        if (keep && static_cast<int>(idle_.size()) < max_idle_) {
            idle_.push_back(std::move(conn));
            WakeWaiter();
            return;
        }
        --open_;
        WakeWaiter();
    }
    conn.reset();
}

void Postgres::WakeWaiter() {
    if (waiters_.empty()) return;
    auto next =
        std::find_if(waiters_.begin(), waiters_.end(), [](const Waiter& w) { return w.thread == ThisThread(); });
    if (next == waiters_.end()) next = waiters_.begin();
    fiber::Signal* signal = next->signal;
    waiters_.erase(next);
    signal->Set();
}

Result<std::unique_ptr<Conn>> Postgres::Connect(const Context& ctx, std::chrono::milliseconds timeout) {
    // Later keywords override the expanded connection string.
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {options_.conninfo.c_str(), "UTF8", nullptr};
    auto conn = std::make_unique<Conn>();
    conn->pg = PQconnectStartParams(keywords, values, 1);
    conn->statement_timeout = options_.statement_timeout;
    conn->reply_spin = options_.reply_spin;
    if (conn->pg == nullptr) return Fail(ConnectionError("out of memory", "08001"));
    PQsetNoticeReceiver(conn->pg, ReceiveNotice, conn.get());
    if (PQstatus(conn->pg) == CONNECTION_BAD) return Fail(ConnectionError(PQerrorMessage(conn->pg), "08001"));
    const auto deadline = Clock::now() + timeout;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED) return Fail(ConnectionError(PQerrorMessage(conn->pg), "08001"));
        if (ctx.Cancelled()) return Fail(Error::Cancelled());
        if (Clock::now() >= deadline) {
            return Fail(ConnectionError("could not connect to the database: timeout expired", "08001"));
        }
        Wait w = WaitSocket(conn->pg, state == PGRES_POLLING_WRITING ? For::kWrite : For::kRead);
        if (w == Wait::kFailed) return Fail(ConnectionError(PQerrorMessage(conn->pg), "08001"));
        if (w == Wait::kReady) state = PQconnectPoll(conn->pg);
    }
    if (PQsetnonblocking(conn->pg, 1) != 0) return Fail(ConnectionError(PQerrorMessage(conn->pg), "08001"));
    conn->opened = Clock::now();
    return conn;
}

Result<std::shared_ptr<Postgres>> OpenPostgres(PostgresOptions options) {
    auto pool = std::make_shared<Postgres>(std::move(options));
    if (auto s = pool->Ping(Context::Background()); !s) return Fail(s.error());
    return pool;
}

// ---- Transactions ----

namespace {

// The transaction slot of a context; private to this file so no other code can read or replace it.
struct txKeyType {};

class Tx final : public Db {
public:
    explicit Tx(PooledConn conn) : conn_(std::move(conn)) {}

    Result<Rows> Exec(const Context& ctx, std::string_view sql, const Params& params = {}) override {
        std::lock_guard lock(mu_);
        if (!conn_) return Fail(Error::Internal("transaction has already been committed or rolled back"));
        return conn_.Exec(ctx, sql, params);
    }

    Status Commit(const Context& ctx) {
        std::lock_guard lock(mu_);
        auto r = conn_.Exec(ctx, "COMMIT");
        Status out;
        if (!r) {
            out = Fail(r.error());
        } else if (r->command() == "ROLLBACK") {
            // The server ends a failed transaction's COMMIT that way, without an error of its own.
            out = Fail(Error::Database(
                "ERROR: current transaction is aborted, commands ignored until end of transaction block "
                "(SQLSTATE 25P02)",
                "25P02"));
        }
        RollbackLocked();
        return out;
    }

    void Rollback() {
        std::lock_guard lock(mu_);
        RollbackLocked();
    }

private:
    // Ends whatever is left open, even when the request is gone, and gives the connection back;
    // one that is not idle afterwards is closed by the pool, which also ends the transaction.
    void RollbackLocked() {
        if (!conn_) return;
        auto status = conn_.TransactionStatus();
        if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
            (void)conn_.Exec(Context::Background(), "ROLLBACK");
        }
        conn_.Release();
    }

    std::mutex mu_;
    PooledConn conn_;
};

}  // namespace

Status TxManager::WithTransaction(const Context& ctx, const std::function<Status(const Context&)>& fn) const {
    auto conn = pool_.Acquire(ctx);
    if (!conn) return Fail(conn.error());
    if (auto begun = conn->Exec(ctx, "BEGIN"); !begun) return Fail(begun.error());
    auto tx = std::make_shared<Tx>(std::move(*conn));
    Context carrier = ctx.With<txKeyType>(tx);
    Status result;
    try {
        result = fn(carrier);
    } catch (...) {
        tx->Rollback();
        throw;
    }
    if (!result) {
        tx->Rollback();
        return result;
    }
    return tx->Commit(ctx);
}

Db& DBFromContext(const Context& ctx, Db& base) {
    if (const auto* tx = ctx.Find<txKeyType, std::shared_ptr<Tx>>(); tx != nullptr && *tx != nullptr) return **tx;
    return base;
}

}  // namespace kelvora
