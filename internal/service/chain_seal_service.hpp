#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/appcontext/context.hpp"
#include "internal/client/timestamp_client.hpp"
#include "internal/repository/letter_chain_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"

namespace kelvora {

class TxManager;

// Closes a period of the letter chains every `period` (periods end on multiples of it since the epoch) on a
// thread of its own, and has each seal hash timestamped when an authority is configured. Every instance runs
// one; the sealing lock lets only one of them seal at a time.
class ChainSealService {
public:
    ChainSealService(const TxManager& tx, const LetterChainRepository& chains, const TimestampAuthority* tsa,
                     std::chrono::minutes period, std::function<void(const Error&)> on_failure)
        : tx_(tx), chains_(chains), tsa_(tsa), period_(period), on_failure_(std::move(on_failure)) {}
    ~ChainSealService() { Stop(); }
    ChainSealService(const ChainSealService&) = delete;
    ChainSealService& operator=(const ChainSealService&) = delete;

    void Start();
    void Stop();

    // One round: seals the period ending at `period_end` (nullopt when another instance is sealing or has
    // sealed it), then asks for the timestamps that seals still lack.
    Result<std::optional<LetterChainSeal>> SealPeriod(const Context& ctx, const Time& period_end) const;
    // The end of the period that `now` falls in.
    Time PeriodEnd(const Time& now) const;

private:
    const TxManager& tx_;
    const LetterChainRepository& chains_;
    const TimestampAuthority* tsa_;
    std::chrono::minutes period_;
    std::function<void(const Error&)> on_failure_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kelvora
