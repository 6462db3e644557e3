#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter_chain.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Whether a seal's stored timestamp token is a valid one for its seal hash.
using TimestampCheck = std::function<bool(const LetterChainSeal& seal)>;

struct ChainVerifyOptions {
    std::optional<Uuid> letter;  // only this letter (and no seal-wide checks)
    std::optional<Time> since;   // only letters changed since, and seals that end since
    TimestampCheck timestamps;   // none: tokens are not checked
};

struct ChainVerifyReport {
    // One line per broken letter ("letter ID: row 4 altered; ...") or seal, in key order.
    std::vector<std::string> lines;
    std::int64_t letters = 0;
    std::int64_t rows = 0;
    std::int64_t seals = 0;
};

// Recomputes the chains, each letter's state against its last row, and the seals. `connections` are the
// caller's, each inside a read-only transaction of the same snapshot (nothing that writers wait for);
// they are read in parallel, one thread each.
Result<ChainVerifyReport> VerifyChains(const Context& ctx, const std::vector<Db*>& connections,
                                       const ChainVerifyOptions& options);

}  // namespace kelvora
