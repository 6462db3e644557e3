#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "internal/db/connection.hpp"

namespace kelvora::db_detail {

namespace {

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

}  // namespace

// Runs independent statements in one round trip: pipeline mode with a sync after each statement, so that
// they end exactly as if they ran one after another. Outside a transaction each is its own implicit
// transaction and one's failure leaves the others alone; inside one, a failure aborts it and the
// statements after it fail as aborted. Each statement gets its own time limit.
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
    // Inside a transaction, or in one the batch opens, the statements must run in their order: one that
    // cannot be pipelined makes them all run one after another, and a failed preparation ends them.
    const bool in_order = PQtransactionStatus(conn.pg) != PQTRANS_IDLE || statements.front().sql == kBegin;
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
        if (failed && in_order) {
            const Error aborted = TransactionAbortedError();
            for (std::size_t k : sent) out[k] = Fail(aborted);
            for (std::size_t k = i + 1; k < statements.size(); ++k) out[k] = Fail(aborted);
            out[i] = Fail(std::move(*failed));
            return out;
        }
        if (failed) {
            out[i] = Fail(std::move(*failed));
        } else if (names[i] == nullptr && in_order) {
            for (std::size_t k = 0; k < statements.size(); ++k) {
                out[k] = RunStatement(conn, ctx, statements[k].sql, statements[k].params);
            }
            return out;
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
        watch.Settle(conn);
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
        // Run anew only outside a transaction: one that this batch ended must not see them run after it.
        if (!in_order && !out[sent[k]] && PlanInvalidated(out[sent[k]].error())) invalidated.push_back(sent[k]);
        // What ran after a cancellation is not wanted, whatever its outcome.
        if (k + 1 < sent.size() && !watch.NextStatement()) cancelled_from = std::min(cancelled_from, k + 1);
    }
    watch.Settle(conn);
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

}  // namespace kelvora::db_detail
