/*
 * Seals the letter chains at the end of each period on a background thread, then gets missing
 * timestamps. Start loops over PeriodEnd and SealPeriod until Stop sets the flag, wakes the thread
 * and joins it.
 */
#include "internal/service/chain_seal_service.hpp"

#include "internal/processor/letter_chain.hpp"

namespace kelvora {

Time ChainSealService::PeriodEnd(const Time& now) const {
    // A period under one minute counts as one, which also prevents a division by zero.
    const auto length =
        std::chrono::duration_cast<std::chrono::microseconds>(std::max(period_, std::chrono::minutes(1)));
    const auto since_epoch = now.time_since_epoch();
    // Always a later multiple: with 60 minutes, 10:20 gives 11:00, and exactly 11:00 gives 12:00.
    return Time((since_epoch / length + 1) * length);
}

Result<std::optional<LetterChainSeal>> ChainSealService::SealPeriod(const Context& ctx, const Time& period_end) const {
    auto sealed = SealChains(tx_, chains_, ctx, period_end);
    if (!sealed) return Fail(sealed.error().Wrap("sealing the letter chains"));
    if (tsa_ == nullptr) return sealed;
    auto seals = chains_.ListSeals(ctx);
    if (!seals) return Fail(seals.error().Wrap("reading the seals"));
    for (const auto& seal : *seals) {
        // Goes through older seals too, so a timestamp that failed in one round is sought again in
        // the next.
        if (seal.TsaToken) continue;
        auto token = tsa_->Stamp(ctx, seal.SealHash);
        if (!token) return Fail(token.error().Wrap("timestamping seal " + SealName(seal)));
        if (auto s = chains_.SetTimestamp(ctx, seal.ID, *token); !s) return Fail(s.error().Wrap("storing a timestamp"));
        if (*sealed && (*sealed)->ID == seal.ID) (*sealed)->TsaToken = std::move(*token);
    }
    return sealed;
}

void ChainSealService::Start() {
    thread_ = std::thread([this] {
        const Context ctx = Context::Background();
        std::unique_lock lock(mu_);
        while (!stopping_) {
            const Time end = PeriodEnd(Now());
            const auto deadline = std::chrono::system_clock::time_point(end.time_since_epoch());
            if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) break;
            // Released while sealing, so Stop can set the flag meanwhile; its join still waits for
            // the round to finish.
            lock.unlock();
            if (auto s = SealPeriod(ctx, end); !s && on_failure_) on_failure_(s.error());
            lock.lock();
        }
    });
}

void ChainSealService::Stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

}  // namespace kelvora
