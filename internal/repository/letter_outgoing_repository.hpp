#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/letter_outgoing.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The outgoing list's condition and page: live letters, each filter given narrowing them.
struct OutgoingListFilter {
    std::optional<std::string> Status;
    std::optional<std::string> Query;  // matched as ILIKE against subject, letter number and recipient name
    std::optional<Uuid> DepartmentID;
    std::optional<Time> SentAfter;   // sent strictly after; a letter not sent never matches
    std::optional<Time> SentBefore;  // likewise strictly before
    std::int64_t Limit = 10;
    std::int64_t Offset = 0;
};

struct OutgoingPage {
    std::vector<LetterOutgoing> Letters;
    std::int64_t Total = 0;
};

// The list's condition over letters_outgoing (live letters only), its values appended to params.
std::string OutgoingListCondition(const OutgoingListFilter& filter, Params& params);

// Tables letters_outgoing and letter_replies, and the look-ups of incoming letters that replies need.
class LetterOutgoingRepository {
public:
    virtual ~LetterOutgoingRepository() = default;

    virtual Status Create(const Context& ctx, LetterOutgoing& letter) const = 0;
    // A live letter; a removed or unknown one is "record not found".
    virtual Result<LetterOutgoing> GetLive(const Context& ctx, const Uuid& id) const = 0;
    // The same, with the row locked until the transaction ends, so that changes of one letter take turns.
    virtual Result<LetterOutgoing> GetLiveForUpdate(const Context& ctx, const Uuid& id) const = 0;
    // Writes the named columns (and updated_at, also into the record) of the live row with the letter's id.
    virtual Status Update(const Context& ctx, LetterOutgoing& letter,
                          const std::vector<std::string_view>& columns) const = 0;
    // Marks a live letter removed.
    virtual Status SoftDelete(const Context& ctx, const Uuid& id) const = 0;
    // The count of matching letters, then the page, newest first.
    virtual Result<OutgoingPage> List(const Context& ctx, const OutgoingListFilter& filter) const = 0;

    // The letter answers exactly these incoming letters from now on.
    virtual Status ReplaceReplies(const Context& ctx, const Uuid& outgoing_id,
                                  const std::vector<Uuid>& incoming_ids) const = 0;
    // The incoming letters the outgoing ones answer, by letter number.
    virtual Result<std::vector<RepliedLetter>> RepliedLetters(const Context& ctx,
                                                              const std::vector<Uuid>& outgoing_ids) const = 0;
    // The live outgoing letters that answer the incoming one, oldest first.
    virtual Result<std::vector<ReplyLetter>> RepliesTo(const Context& ctx, const Uuid& incoming_id) const = 0;
    // Those of the ids that name live incoming letters.
    virtual Result<std::vector<Uuid>> LiveIncomingIDs(const Context& ctx, const std::vector<Uuid>& ids) const = 0;
    // The calendar year of the instant in the named time zone (the database's zone data).
    virtual Result<int> YearIn(const Context& ctx, const Time& at, std::string_view zone) const = 0;
};

class LetterOutgoingRepositoryImpl final : public LetterOutgoingRepository {
public:
    explicit LetterOutgoingRepositoryImpl(DbExecutor db) : db_(db) {}

    Status Create(const Context& ctx, LetterOutgoing& letter) const override;
    Result<LetterOutgoing> GetLive(const Context& ctx, const Uuid& id) const override;
    Result<LetterOutgoing> GetLiveForUpdate(const Context& ctx, const Uuid& id) const override;
    Status Update(const Context& ctx, LetterOutgoing& letter,
                  const std::vector<std::string_view>& columns) const override;
    Status SoftDelete(const Context& ctx, const Uuid& id) const override;
    Result<OutgoingPage> List(const Context& ctx, const OutgoingListFilter& filter) const override;
    Status ReplaceReplies(const Context& ctx, const Uuid& outgoing_id,
                          const std::vector<Uuid>& incoming_ids) const override;
    Result<std::vector<RepliedLetter>> RepliedLetters(const Context& ctx,
                                                      const std::vector<Uuid>& outgoing_ids) const override;
    Result<std::vector<ReplyLetter>> RepliesTo(const Context& ctx, const Uuid& incoming_id) const override;
    Result<std::vector<Uuid>> LiveIncomingIDs(const Context& ctx, const std::vector<Uuid>& ids) const override;
    Result<int> YearIn(const Context& ctx, const Time& at, std::string_view zone) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
