#include "internal/repository/job_bookkeeping.hpp"

#include <string>
#include <vector>

namespace kelvora {

namespace {

constexpr std::string_view kNoFlushWait = "SET LOCAL synchronous_commit = off";
constexpr std::string_view kCommit = "COMMIT";

}  // namespace

Result<Rows> ExecJobBookkeeping(const Context& ctx, const DbExecutor& db, std::string_view sql, const Params& params) {
    if (db.InTransaction(ctx)) return db.Exec(ctx, sql, params);
    const std::vector<Statement> statements = {{std::string(kBegin), {}},
                                               {std::string(kNoFlushWait), {}},
                                               {std::string(sql), params},
                                               {std::string(kCommit), {}}};
    auto results = db.ExecAll(ctx, statements);
    // The statement's own failure is the one to report (the COMMIT after it only rolled back), unless it
    // was aborted by a failure before it.
    if (!results[2]) {
        if (results[2].error().sqlstate() == TransactionAbortedError().sqlstate()) {
            for (std::size_t i = 0; i < 2; ++i) {
                if (!results[i]) return Fail(results[i].error());
            }
        }
        return Fail(results[2].error());
    }
    if (!results[3]) return Fail(results[3].error());
    return std::move(results[2]);
}

}  // namespace kelvora
