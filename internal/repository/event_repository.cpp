/*
 * Appends events, lists them in id order to readers that hold a cursor, and keeps the tickets that
 * are exchanged for a user. One statement writes an event with its audience, its webhook
 * deliveries and its notification, so they commit or roll back together. Readers ask for ids above
 * the last one they saw, which misses nothing only because ids grow in commit order. Muted event
 * types are left out when reading for users, not when writing, so a change of preferences also
 * applies to events already stored. The selects and ReadEvent share one column order.
 */
#include "internal/repository/event_repository.hpp"

namespace kelvora {

namespace {

// The advisory lock first: ids are drawn only while it is held, and it is released after the commit is
// visible, so ids grow in commit order. The audience is resolved in the same statement, inside the
// change's transaction. The notification reaches listeners on commit only.
constexpr std::string_view kAppend =
    "WITH commit_order AS (SELECT pg_advisory_xact_lock(7305871110)), "
    "event AS ("
    "INSERT INTO events (type, occurred_at, actor_user_id, letter_id, data) "
    "SELECT $1, $2::timestamptz, $3::uuid, $4::uuid, "
    "CASE WHEN $4::uuid IS NULL THEN $5::jsonb ELSE jsonb_build_object('letter_id', $4::uuid, 'letter_number', "
    "COALESCE((SELECT letter_number FROM letters_incoming WHERE id = $4::uuid), "
    "(SELECT letter_number FROM letters_outgoing WHERE id = $4::uuid))) || $5::jsonb END "
    "FROM commit_order RETURNING id), "
    "audience AS ("
    "INSERT INTO event_audience (user_id, event_id) "
    "SELECT DISTINCT u.user_id, event.id FROM event, ("
    "SELECT unnest($6::uuid[]) AS user_id "
    "UNION SELECT recipient_user_id FROM letter_incoming_recipients WHERE letter_id = $7::uuid "
    "UNION SELECT user_id FROM user_department WHERE department_id = ANY($8::uuid[]) AND removed_at IS NULL"
    ") u WHERE u.user_id IS NOT NULL), "
    "deliveries AS ("
    "INSERT INTO webhook_deliveries (webhook_id, event_id, next_attempt_at, created_at) "
    "SELECT w.id, event.id, $2::timestamptz, $2::timestamptz FROM event, webhooks w "
    "WHERE w.active AND (cardinality(w.event_types) = 0 OR $1 = ANY (w.event_types))) "
    "SELECT id, pg_notify('kelvora_events', id::text) FROM event";

// Only a JSON false under the event's type mutes it; a missing profile, a missing key or another
// value lets the event through. The test comes before the LIMIT, so muted events take no room in
// the page: after 10 with limit 2, a muted 11 gives 12 and 13.
constexpr std::string_view kListForUser =
    "SELECT e.id, e.type, e.occurred_at, e.actor_user_id, e.letter_id, e.data "
    "FROM event_audience a JOIN events e ON e.id = a.event_id "
    "WHERE a.user_id = $1 AND a.event_id > $2 AND NOT EXISTS (SELECT 1 FROM user_profiles p "
    "WHERE p.user_id = $1 AND p.notification_prefs->'events'->e.type = 'false'::jsonb) "
    "ORDER BY a.event_id LIMIT $3";

// An empty table gives 0 instead of NULL, which also serves as a cursor before the first event.
constexpr std::string_view kLatestID = "SELECT COALESCE(max(id), 0) FROM events";

// The audience as text: the users who have not muted the event's type, comma-separated.
constexpr std::string_view kListAfter =
    "SELECT e.id, e.type, e.occurred_at, e.actor_user_id, e.letter_id, e.data, "
    "array_to_string(ARRAY(SELECT a.user_id FROM event_audience a WHERE a.event_id = e.id AND NOT EXISTS ("
    "SELECT 1 FROM user_profiles p WHERE p.user_id = a.user_id AND p.notification_prefs->'events'->e.type = "
    "'false'::jsonb)), ',') "
    "FROM events e WHERE e.id > $1 ORDER BY e.id LIMIT $2";

// Each reader walks its user's part of the audience index from its own cursor.
constexpr std::string_view kListForUsers =
    "SELECT c.ord, x.id, x.type, x.occurred_at, x.actor_user_id, x.letter_id, x.data "
    "FROM unnest($1::uuid[], $2::text[]::bigint[]) WITH ORDINALITY AS c(user_id, after, ord) "
    "CROSS JOIN LATERAL (SELECT e.id, e.type, e.occurred_at, e.actor_user_id, e.letter_id, e.data "
    "FROM event_audience a JOIN events e ON e.id = a.event_id "
    "WHERE a.user_id = c.user_id AND a.event_id > c.after AND a.event_id <= $3 AND NOT EXISTS ("
    "SELECT 1 FROM user_profiles p WHERE p.user_id = c.user_id AND p.notification_prefs->'events'->e.type = "
    "'false'::jsonb) ORDER BY a.event_id LIMIT $4) x "
    "ORDER BY c.ord, x.id";

constexpr std::string_view kCreateTicket =
    "INSERT INTO event_tickets (ticket_hash, user_id, expires_at, token_expires_at) VALUES ($1, $2, $3, $4)";
// Finding and using up a ticket is one DELETE, so of two simultaneous redemptions only one gets
// the row. An expired ticket is deleted as well, and the second column tells it apart. The
// database's clock decides, not the caller's.
constexpr std::string_view kRedeemTicket =
    "DELETE FROM event_tickets WHERE ticket_hash = $1 RETURNING user_id, expires_at > CURRENT_TIMESTAMP, "
    "token_expires_at";
// The exact opposite of the test in kRedeemTicket: a ticket expiring at this very moment is
// already invalid there and removable here.
constexpr std::string_view kDeleteExpiredTickets = "DELETE FROM event_tickets WHERE expires_at <= CURRENT_TIMESTAMP";

constexpr std::string_view kGet =
    "SELECT id, type, occurred_at, actor_user_id, letter_id, data FROM events WHERE id = $1";

// Without a FROM of its own the outer SELECT gives one row even when events is empty, with min(id)
// then NULL.
constexpr std::string_view kCursorState =
    "SELECT EXISTS (SELECT 1 FROM events WHERE id = $1), (SELECT min(id) FROM events)";

// PostgreSQL's DELETE has no LIMIT, so the subquery picks the batch, lowest ids first. Rows locked
// by another transaction are passed over instead of waited for, so a count below the batch size
// does not prove that nothing old is left.
constexpr std::string_view kDeleteBefore =
    "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE occurred_at < $1 ORDER BY id LIMIT $2 FOR UPDATE SKIP "
    "LOCKED)";

// The parameters follow $1 to $8 of kAppend, so their order must not change. With a letter, its id
// and number are merged under the event's data, whose own keys win: {"status":"sent"} on letter
// number 7 is stored with letter_id, letter_number 7 and status. Without a letter the data is
// stored as given. The audience is the union of named users, recipients of one letter and current
// members of departments, so a user found by two ways is entered once.
Statement AppendStatement(const NewEvent& event, const Time& occurred_at) {
    return {std::string(kAppend),
            {Param(event.Type), Param(occurred_at), Param(event.ActorUserID), Param(event.LetterID),
             Param(EncodeJson(event.Data)), ArrayParam(event.Audience.Users), Param(event.Audience.RecipientsOf),
             ArrayParam(event.Audience.MembersOfDepartments)}};
}

// The event's six columns from column `at` on.
Result<Event> ReadEvent(const Rows& rows, int r, int at = 0) {
    // A select read here must give id, type, occurred_at, actor_user_id, letter_id and data in
    // this order. ListForUsers passes 1 for `at` because its first column is the cursor's ordinal.
    Event e;
    if (auto s = ReadValue(rows.Raw(r, at), e.ID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, at + 1), e.Type); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, at + 2), e.OccurredAt); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, at + 3), e.ActorUserID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, at + 4), e.LetterID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, at + 5), e.Data); !s) return Fail(s.error());
    return e;
}

// Splits the comma-separated text that kListAfter builds. Two ids are 73 characters: the comma is
// at 36, 37 characters are dropped, and the remaining 36 are the last id. Empty text, from an
// event nobody is to see, gives an empty list.
Result<std::vector<Uuid>> ReadUserList(const Rows& rows, int r, int c) {
    std::string text;
    if (auto s = ReadValue(rows.Raw(r, c), text); !s) return Fail(s.error());
    std::vector<Uuid> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        // For the last id `comma` is npos, and substr then takes all that remains.
        auto id = ParseUuid(rest.substr(0, comma));
        if (!id) return Fail(Error::Internal("audience holds an invalid user id"));
        out.push_back(*id);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return out;
}

}  // namespace

// Run it in the transaction of the change it reports, after the letter and its recipients are
// written, since the statement looks them up. The advisory lock is held until that transaction
// ends and other appends wait for it, so little work should follow.
Result<std::int64_t> EventRepositoryImpl::Append(const Context& ctx, const NewEvent& event,
                                                 const Time& occurred_at) const {
    Statement st = AppendStatement(event, occurred_at);
    auto rows = db_.Exec(ctx, st.sql, st.params);
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::Internal("event insert returned no id"));
    // Column 0 is the id; column 1 is only the call to pg_notify.
    return rows->Get<std::int64_t>(0, 0);
}

void EventRepositoryImpl::Append(const NewEvent& event, const Time& occurred_at, WriteBatch& batch) const {
    // The same statement as the other Append, but the new id is not handed back: the callback only
    // checks that the insert gave one.
    batch.Add(AppendStatement(event, occurred_at), [](Result<Rows>& rows) -> Status {
        if (!rows) return Fail(rows.error());
        if (rows->empty()) return Fail(Error::Internal("event insert returned no id"));
        return {};
    });
}

// `after` is exclusive, so passing the id of the last event received continues without a repeat.
Result<std::vector<Event>> EventRepositoryImpl::ListForUser(const Context& ctx, const Uuid& user_id, std::int64_t after,
                                                            std::int64_t limit) const {
    auto rows = db_.Read(ctx, kListForUser, {Param(user_id), Param(after), Param(limit)});
    if (!rows) return Fail(rows.error());
    std::vector<Event> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto e = ReadEvent(*rows, r);
        if (!e) return Fail(e.error());
        out.push_back(std::move(*e));
    }
    return out;
}

// Looks the event up by id alone; audience and muted types play no part.
Result<Event> EventRepositoryImpl::Get(const Context& ctx, std::int64_t id) const {
    auto rows = db_.Read(ctx, kGet, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    return ReadEvent(*rows, 0);
}

Result<EventCursorState> EventRepositoryImpl::CursorState(const Context& ctx, std::int64_t cursor) const {
    auto rows = db_.Read(ctx, kCursorState, {Param(cursor)});
    if (!rows) return Fail(rows.error());
    EventCursorState state;
    // Row 0 is read without a check for emptiness because kCursorState gives one row in any case.
    if (auto s = ReadValue(rows->Raw(0, 0), state.Exists); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 1), state.Oldest); !s) return Fail(s.error());
    return state;
}

Result<std::int64_t> EventRepositoryImpl::LatestID(const Context& ctx) const {
    auto rows = db_.Read(ctx, kLatestID);
    if (!rows) return Fail(rows.error());
    return rows->Get<std::int64_t>(0, 0);
}

// Events whose audience is empty or has muted the type are returned too, with no users, so that a
// reader's cursor can move past them. The limit counts events, not users.
Result<std::vector<AudienceEvent>> EventRepositoryImpl::ListAfter(const Context& ctx, std::int64_t after,
                                                                  std::int64_t limit) const {
    auto rows = db_.Read(ctx, kListAfter, {Param(after), Param(limit)});
    if (!rows) return Fail(rows.error());
    std::vector<AudienceEvent> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        auto e = ReadEvent(*rows, r);
        if (!e) return Fail(e.error());
        // Columns 0 to 5 are the event, so the user list is column 6.
        auto users = ReadUserList(*rows, r, 6);
        if (!users) return Fail(users.error());
        out.push_back(AudienceEvent{std::move(*e), std::move(*users)});
    }
    return out;
}

// Serves many readers in one statement. `upto` is inclusive and the limit holds for each cursor,
// not for the whole: three cursors with limit 50 give up to 150 rows. With cursors at 10 and 12
// and `upto` 15, the first is offered 11 to 15 and the second 13 to 15. A cursor with nothing new
// has no entry in the result.
Result<std::vector<CursorEvent>> EventRepositoryImpl::ListForUsers(const Context& ctx,
                                                                   const std::vector<UserCursor>& cursors,
                                                                   std::int64_t upto, std::int64_t limit) const {
    std::vector<Uuid> users;
    std::vector<std::string> afters;
    users.reserve(cursors.size());
    afters.reserve(cursors.size());
    // Both arrays are filled in one loop because unnest pairs them by position; the ids travel as
    // text and are cast to bigint in the statement.
    for (const UserCursor& c : cursors) {
        users.push_back(c.User);
        afters.push_back(std::to_string(c.After));
    }
    auto rows = db_.Read(ctx, kListForUsers, {ArrayParam(users), ArrayParam(afters), Param(upto), Param(limit)});
    if (!rows) return Fail(rows.error());
    std::vector<CursorEvent> out;
    out.reserve(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        std::int64_t ord = 0;
        if (auto s = ReadValue(rows->Raw(r, 0), ord); !s) return Fail(s.error());
        auto e = ReadEvent(*rows, r, 1);
        if (!e) return Fail(e.error());
        // WITH ORDINALITY counts from 1.
        out.push_back(CursorEvent{static_cast<std::size_t>(ord - 1), std::move(*e)});
    }
    return out;
}

// Removes events strictly older than the cutoff, at most `batch` of them, and returns how many
// went, so a large clean-up can be split into short transactions.
Result<std::int64_t> EventRepositoryImpl::DeleteBefore(const Context& ctx, const Time& cutoff,
                                                       std::int64_t batch) const {
    auto rows = db_.Exec(ctx, kDeleteBefore, {Param(cutoff), Param(batch)});
    if (!rows) return Fail(rows.error());
    return rows->affected();
}

// The hash is stored as given and RedeemTicket compares it for equality, so both calls need the
// same hashing. `token_expires_at` may be absent and is handed back on redemption.
Status EventRepositoryImpl::CreateTicket(const Context& ctx, const std::string& ticket_hash, const Uuid& user_id,
                                         const Time& expires_at, const std::optional<Time>& token_expires_at) const {
    auto rows =
        db_.Exec(ctx, kCreateTicket, {Param(ticket_hash), Param(user_id), Param(expires_at), Param(token_expires_at)});
    if (!rows) return Fail(rows.error());
    return {};
}

// An unknown, a used and an expired ticket all give an empty optional, not an error, so the caller
// cannot tell them apart. An error means that the statement or the reading of its row failed.
Result<std::optional<TicketHolder>> EventRepositoryImpl::RedeemTicket(const Context& ctx,
                                                                      const std::string& ticket_hash) const {
    auto rows = db_.Exec(ctx, kRedeemTicket, {Param(ticket_hash)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return std::optional<TicketHolder>();
    auto valid = rows->Get<bool>(0, 1);
    if (!valid) return Fail(valid.error());
    // The expired row is already deleted by now; its user is not read.
    if (!*valid) return std::optional<TicketHolder>();
    TicketHolder holder;
    if (auto s = ReadValue(rows->Raw(0, 0), holder.UserID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows->Raw(0, 2), holder.TokenExpiresAt); !s) return Fail(s.error());
    return std::optional<TicketHolder>(holder);
}

// Clears tickets that were never redeemed. Redemption tests the expiry itself, so how often this
// runs affects only the size of the table.
Result<std::int64_t> EventRepositoryImpl::DeleteExpiredTickets(const Context& ctx) const {
    auto rows = db_.Exec(ctx, kDeleteExpiredTickets);
    if (!rows) return Fail(rows.error());
    return rows->affected();
}

}  // namespace kelvora
