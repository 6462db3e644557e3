/*
 * Stores webhooks through fixed SQL statements, with reads and writes going through separate
 * executor calls. List and Get share ReadWebhook, which turns a result row into a record and
 * relies on both SELECTs naming the same columns in the same order. Event types travel as a
 * text[]: ArrayParam binds them on the way in, and TextArray parses them on the way out. Create
 * and Update change the caller's record only after the statement has succeeded.
 */
#include "internal/repository/webhook_repository.hpp"

namespace kelvora {

namespace {

// The id settles the order of webhooks created at the same time.
constexpr std::string_view kList =
    "SELECT id, url, secret, event_types, active, created_by, created_at, updated_at FROM webhooks "
    "ORDER BY created_at, id";
constexpr std::string_view kGet =
    "SELECT id, url, secret, event_types, active, created_by, created_at, updated_at FROM webhooks WHERE id = $1";
// $6 fills both created_at and updated_at, so a new row starts with the two equal.
constexpr std::string_view kInsert =
    "INSERT INTO webhooks (url, secret, event_types, active, created_by, created_at, updated_at) "
    "VALUES ($1, $2, $3::text[], $4, $5, $6, $6) RETURNING id";
constexpr std::string_view kUpdate =
    "UPDATE webhooks SET url = $2, secret = $3, event_types = $4::text[], active = $5, updated_at = $6 "
    "WHERE id = $1";
constexpr std::string_view kDelete = "DELETE FROM webhooks WHERE id = $1";

// A text[] value of the text result format: {a,"b c"}; webhook event types never need quoting, but
// quoted elements are read too.
std::vector<std::string> TextArray(std::string_view raw) {
    std::vector<std::string> out;
    // Anything too short to hold both braces, such as the empty text, gives an empty list.
    if (raw.size() < 2) return out;
    raw = raw.substr(1, raw.size() - 2);
    std::string item;
    bool quoted = false;
    // For {a,"b c"} the loop sees a,"b c": the comma ends the item a, the quotes only switch the
    // mode, and b c is left in item for the push after the loop. Inside quotes a comma belongs to
    // the item, and a backslash takes the next character literally, so an escaped quote doesn't
    // end the element.
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char ch = raw[i];
        if (ch == '"') {
            quoted = !quoted;
        } else if (ch == '\\' && i + 1 < raw.size()) {
            item.push_back(raw[++i]);
        } else if (ch == ',' && !quoted) {
            out.push_back(std::move(item));
            // A moved-from string has an unspecified value, so it is cleared before the next item
            // is collected.
            item.clear();
        } else {
            item.push_back(ch);
        }
    }
    // The last item has no comma after it. The check keeps {} an empty list instead of one empty
    // element.
    if (!raw.empty()) out.push_back(std::move(item));
    return out;
}

// The column numbers follow the SELECT lists of kList and kGet; a column added or moved there must
// be changed here too.
Result<Webhook> ReadWebhook(const Rows& rows, int r) {
    Webhook w;
    if (auto s = ReadValue(rows.Raw(r, 0), w.ID); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, 1), w.URL); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, 2), w.Secret); !s) return Fail(s.error());
    w.EventTypes = TextArray(rows.Text(r, 3));
    if (auto s = ReadValue(rows.Raw(r, 4), w.Active); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, 5), w.CreatedBy); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, 6), w.CreatedAt); !s) return Fail(s.error());
    if (auto s = ReadValue(rows.Raw(r, 7), w.UpdatedAt); !s) return Fail(s.error());
    return w;
}

}  // namespace

Result<std::vector<Webhook>> WebhookRepositoryImpl::List(const Context& ctx) const {
    auto rows = db_.Read(ctx, kList);
    if (!rows) return Fail(rows.error());
    std::vector<Webhook> out;
    for (int r = 0; r < rows->size(); ++r) {
        auto w = ReadWebhook(*rows, r);
        // One unreadable row fails the whole list; no partial result is returned.
        if (!w) return Fail(w.error());
        out.push_back(std::move(*w));
    }
    return out;
}

Result<Webhook> WebhookRepositoryImpl::Get(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Read(ctx, kGet, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->empty()) return Fail(Error::NotFound());
    return ReadWebhook(*rows, 0);
}

Status WebhookRepositoryImpl::Create(const Context& ctx, Webhook& webhook) const {
    const Time now = Now();
    auto rows = db_.Exec(ctx, kInsert,
                         {Param(webhook.URL), Param(webhook.Secret), ArrayParam(webhook.EventTypes),
                          Param(webhook.Active), Param(webhook.CreatedBy), Param(now)});
    if (!rows) return Fail(rows.error());
    // The database generates the id, so one set by the caller is ignored and overwritten.
    auto id = rows->Get<Uuid>(0, 0);
    if (!id) return Fail(id.error());
    webhook.ID = *id;
    webhook.CreatedAt = now;
    webhook.UpdatedAt = now;
    return {};
}

Status WebhookRepositoryImpl::Update(const Context& ctx, Webhook& webhook) const {
    const Time now = Now();
    auto rows = db_.Exec(ctx, kUpdate,
                         {Param(webhook.ID), Param(webhook.URL), Param(webhook.Secret), ArrayParam(webhook.EventTypes),
                          Param(webhook.Active), Param(now)});
    if (!rows) return Fail(rows.error());
    // An UPDATE that matches no id is no database error; the affected count is what reveals the
    // missing webhook.
    if (rows->affected() == 0) return Fail(Error::NotFound());
    webhook.UpdatedAt = now;
    return {};
}

Status WebhookRepositoryImpl::Delete(const Context& ctx, const Uuid& id) const {
    auto rows = db_.Exec(ctx, kDelete, {Param(id)});
    if (!rows) return Fail(rows.error());
    if (rows->affected() == 0) return Fail(Error::NotFound());
    return {};
}

}  // namespace kelvora
