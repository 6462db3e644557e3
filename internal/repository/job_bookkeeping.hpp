#pragma once

#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Runs one bookkeeping statement of a job queue (a claim, an outcome, a release) in a transaction of its
// own whose COMMIT does not wait for its WAL flush, sent with BEGIN and COMMIT in one round trip. Sound
// for a queue: a claim or outcome lost in a crash is taken again after its lease and the job repeats,
// which every queue handles. Inside a transaction ctx carries it is a plain statement of that one.
Result<Rows> ExecJobBookkeeping(const Context& ctx, const DbExecutor& db, std::string_view sql, const Params& params);

}  // namespace kelvora
