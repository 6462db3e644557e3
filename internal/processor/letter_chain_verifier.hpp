#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/database.hpp"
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
    int jobs = 4;                // connections read in parallel
    TimestampCheck timestamps;   // none: tokens are not checked
};

struct ChainVerifyReport {
    // One line per broken letter ("letter ID: row 4 altered; ...") or seal, in key order.
    std::vector<std::string> lines;
    std::int64_t letters = 0;
    std::int64_t rows = 0;
    std::int64_t seals = 0;
};

// Recomputes the chains, each letter's state against its last row, and the seals, in one snapshot read
// through `jobs` connections (read-only transactions: nothing that writers wait for).
Result<ChainVerifyReport> VerifyChains(Postgres& pool, const Context& ctx, const ChainVerifyOptions& options);

}  // namespace kelvora
