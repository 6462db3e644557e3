#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/appcontext/context.hpp"
#include "internal/db/db.hpp"
#include "internal/entities/event.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Where a reader's cursor stands among the kept events.
struct EventCursorState {
    bool Exists = false;                 // an event with the cursor's id is kept
    std::optional<std::int64_t> Oldest;  // the smallest kept id, none when nothing is kept
};

// An event with those of its audience who have not muted its type.
struct AudienceEvent {
    Event Row;
    std::vector<Uuid> Users;
};

// A reader's place: one user's events after `After`.
struct UserCursor {
    Uuid User{};
    std::int64_t After = 0;
};

// An event of the reader at `Index` of the cursors asked for.
struct CursorEvent {
    std::size_t Index = 0;
    Event Row;
};

// Who a stream ticket was made for, and until when the token that asked for it is valid.
struct TicketHolder {
    Uuid UserID{};
    std::optional<Time> TokenExpiresAt;
};

// Tables events and event_audience.
class EventRepository {
public:
    virtual ~EventRepository() = default;

    // Writes one event and its audience in the transaction ctx carries and announces its id on commit.
    // It takes the events' commit-order lock, held until the transaction ends: call it as the
    // transaction's last statement.
    virtual Result<std::int64_t> Append(const Context& ctx, const NewEvent& event, const Time& occurred_at) const = 0;
    // The same as the last statement of a batch.
    virtual void Append(const NewEvent& event, const Time& occurred_at, WriteBatch& batch) const = 0;
    // The user's events after the cursor in id order, leaving out the types the user's
    // notification_prefs mute ({"events": {"<type>": false}}).
    virtual Result<std::vector<Event>> ListForUser(const Context& ctx, const Uuid& user_id, std::int64_t after,
                                                   std::int64_t limit) const = 0;
    // One event by id; "record not found" when there is none.
    virtual Result<Event> Get(const Context& ctx, std::int64_t id) const = 0;
    virtual Result<EventCursorState> CursorState(const Context& ctx, std::int64_t cursor) const = 0;
    // The largest id committed so far, 0 when there is none.
    virtual Result<std::int64_t> LatestID(const Context& ctx) const = 0;
    // Every event after the cursor in id order, at most `limit`, each with its unmuted audience.
    virtual Result<std::vector<AudienceEvent>> ListAfter(const Context& ctx, std::int64_t after,
                                                         std::int64_t limit) const = 0;
    // For each reader, its events in (After, upto] in id order, at most `limit` each, without the types
    // its user muted; in one statement for all of them.
    virtual Result<std::vector<CursorEvent>> ListForUsers(const Context& ctx, const std::vector<UserCursor>& cursors,
                                                          std::int64_t upto, std::int64_t limit) const = 0;
    // Deletes at most `batch` of the oldest events that occurred before the cutoff; gives how many.
    virtual Result<std::int64_t> DeleteBefore(const Context& ctx, const Time& cutoff, std::int64_t batch) const = 0;

    // Stream tickets, kept by the SHA-256 of the ticket.
    virtual Status CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id,
                                const Time& expires_at, const std::optional<Time>& token_expires_at) const = 0;
    // Takes the ticket: whom it was made for while it is valid, nullopt otherwise; it is used up either way.
    virtual Result<std::optional<TicketHolder>> RedeemTicket(const Context& ctx,
                                                             const std::string& ticket_hash) const = 0;
    virtual Result<std::int64_t> DeleteExpiredTickets(const Context& ctx) const = 0;
};

class EventRepositoryImpl final : public EventRepository {
public:
    explicit EventRepositoryImpl(DbExecutor db) : db_(db) {}

    Result<std::int64_t> Append(const Context& ctx, const NewEvent& event, const Time& occurred_at) const override;
    void Append(const NewEvent& event, const Time& occurred_at, WriteBatch& batch) const override;
    Result<std::vector<Event>> ListForUser(const Context& ctx, const Uuid& user_id, std::int64_t after,
                                           std::int64_t limit) const override;
    Result<Event> Get(const Context& ctx, std::int64_t id) const override;
    Result<EventCursorState> CursorState(const Context& ctx, std::int64_t cursor) const override;
    Result<std::int64_t> LatestID(const Context& ctx) const override;
    Result<std::vector<AudienceEvent>> ListAfter(const Context& ctx, std::int64_t after,
                                                 std::int64_t limit) const override;
    Result<std::vector<CursorEvent>> ListForUsers(const Context& ctx, const std::vector<UserCursor>& cursors,
                                                  std::int64_t upto, std::int64_t limit) const override;
    Result<std::int64_t> DeleteBefore(const Context& ctx, const Time& cutoff, std::int64_t batch) const override;
    Status CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id, const Time& expires_at,
                        const std::optional<Time>& token_expires_at) const override;
    Result<std::optional<TicketHolder>> RedeemTicket(const Context& ctx, const std::string& ticket_hash) const override;
    Result<std::int64_t> DeleteExpiredTickets(const Context& ctx) const override;

private:
    DbExecutor db_;
};

}  // namespace kelvora
