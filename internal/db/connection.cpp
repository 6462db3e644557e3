#include "internal/db/connection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "internal/appcontext/read_ahead.hpp"
#include "internal/util/fiber.hpp"

namespace kelvora::db_detail {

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

Error ConnectionError(std::string_view message, const char* sqlstate) {
    std::string text = OneLine(message);
    if (text.empty()) text = "connection to the database lost";
    return Error::Database(std::move(text), sqlstate);
}

Error ConnectionError(PGconn* pg) { return ConnectionError(pg == nullptr ? "" : PQerrorMessage(pg)); }

namespace {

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

}  // namespace

// Waits at most one slice for the socket; a fiber gives its thread back meanwhile.
Wait WaitSocket(PGconn* pg, For what, std::chrono::milliseconds slice, Clock::time_point poll_until) {
    int fd = PQsocket(pg);
    if (fd < 0) return Wait::kFailed;
    switch (fiber::WaitDescriptor(fd, what != For::kWrite, what != For::kRead, slice, poll_until)) {
        case fiber::Ready::kReady:
            return Wait::kReady;
        case fiber::Ready::kTimedOut:
            return Wait::kSlice;
        case fiber::Ready::kFailed:
            break;
    }
    return Wait::kFailed;
}

bool Watch::NextStatement() {
    if (stop_ == Stop::kTimedOut && !ctx_.Cancelled()) {
        stop_ = Stop::kNone;
        cancel_.reset();
    }
    if (stop_ == Stop::kNone && !ctx_.Cancelled()) {
        Restart();
        return true;
    }
    const auto now = Clock::now();
    if (stop_ == Stop::kNone) {
        stop_ = Stop::kCancelled;
        grace_end_ = now + kCancelGrace;
    }
    AskToCancel(now);
    return false;
}

bool Watch::Check() {
    auto now = Clock::now();
    if (stop_ == Stop::kNone) {
        if (ctx_.Cancelled()) {
            stop_ = Stop::kCancelled;
        } else if (conn_.statement_timeout.count() > 0 && now >= deadline_) {
            stop_ = Stop::kTimedOut;
        }
        if (stop_ != Stop::kNone) {
            grace_end_ = now + kCancelGrace;
            AskToCancel(now);
        }
        return true;
    }
    if (cancel_ != nullptr) {
        switch (cancel_->state()) {
            case CancelRequest::State::kFailed:
                return false;
            case CancelRequest::State::kPending:
                if (now >= delivery_end_) return false;
                break;
            case CancelRequest::State::kDelivered:
                break;
        }
    }
    return now < grace_end_;
}

void Watch::AskToCancel(Clock::time_point now) {
    cancel_ = CancelRequest::Send(conn_.pg, conn_.cancel_budget);
    delivery_end_ = now + conn_.cancel_timeout;
}

Error Watch::StoppedError() const {
    if (stop_ == Stop::kTimedOut) {
        return Error::Database("ERROR: canceling statement due to statement timeout (SQLSTATE 57014)", "57014");
    }
    return Error::Cancelled();
}

Error Watch::GiveUp(Conn& conn) const {
    conn.broken = true;
    return stop_ == Stop::kNone ? ConnectionError(conn.pg) : StoppedError();
}

namespace {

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

}  // namespace

Error BrokenError(const Conn& conn) {
    if (!conn.farewell.empty()) return Error::Database(conn.farewell, conn.farewell_sqlstate);
    return ConnectionError(conn.pg);
}

namespace {

// Statements are prepared once per connection and then only executed: the service's SQL is a fixed set
// of texts, so the server parses and plans each of them once per session instead of on every call.
constexpr std::size_t kMaxPreparedPerConnection = 1024;

}  // namespace

bool PlanInvalidated(const Error& e) { return e.sqlstate() == "0A000" || e.sqlstate() == "26000"; }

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
// by how soon a reply is read. A fiber waiting for one gives its thread back at once, so the thread's
// other requests go on and it has several statements in flight; a reply from a near server usually comes
// sooner than a sleep and a wake-up take, so for up to reply_spin the thread polls for it between its
// other work and, once out of work, before it sleeps. A connection whose reply came later than that (a
// far server, a slow statement) has its replies awaited in the event loop alone, without polling, until
// one of them comes within the spin again.
bool AwaitResult(Conn& conn, Watch& watch) {
    if (!PQisBusy(conn.pg)) return true;
    const auto asked = Clock::now();
    const auto poll_until = conn.reply_late ? Clock::time_point{} : asked + conn.reply_spin;
    while (PQisBusy(conn.pg)) {
        Wait w = WaitSocket(conn.pg, For::kRead, kPollSlice, poll_until);
        if (w == Wait::kFailed || (w == Wait::kReady && PQconsumeInput(conn.pg) == 0) || !watch.Check()) return false;
    }
    if (conn.reply_spin.count() > 0) conn.reply_late = Clock::now() - asked > conn.reply_spin;
    return true;
}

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

namespace {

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

}  // namespace

std::optional<Error> Refusal(std::string_view sql, const Params& params) {
    if (params.size() > 65535) return Error::Internal("a statement takes at most 65535 parameters");
    if (sql.find('\0') != std::string_view::npos) return NulByteError();
    for (const auto& p : params) {
        if (p && p->find('\0') != std::string::npos) return NulByteError();
    }
    return std::nullopt;
}

const std::string* PreparedName(Conn& conn, const Context& ctx, std::string_view sql, int n,
                                std::optional<Error>& failed) {
    if (sql.starts_with(kPlanEachRun)) return nullptr;
    auto it = conn.prepared.find(sql);
    if (it != conn.prepared.end()) return &it->second;
    if (conn.prepared.size() >= kMaxPreparedPerConnection) return nullptr;
    std::string text(sql);
    std::string name = std::to_string(conn.prepared.size() + 1);
    name.insert(name.begin(), 'k');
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

std::vector<Result<Rows>> FailAll(std::size_t n, const Error& e) {
    std::vector<Result<Rows>> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.emplace_back(Fail(e));
    return out;
}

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

Result<std::unique_ptr<Conn>> Open(const ConnectOptions& options, const Context& ctx,
                                   std::chrono::milliseconds timeout) {
    // Later keywords override the expanded connection string.
    const char* keywords[] = {"dbname", "client_encoding", nullptr};
    const char* values[] = {options.conninfo.c_str(), "UTF8", nullptr};
    auto conn = std::make_unique<Conn>();
    conn->pg = PQconnectStartParams(keywords, values, 1);
    conn->statement_timeout = options.statement_timeout;
    conn->reply_spin = options.reply_spin;
    conn->cancel_timeout = options.cancel_timeout;
    conn->cancel_budget = options.cancel_budget;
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

}  // namespace kelvora::db_detail
