/*
 * Manages webhook subscriptions and gives access to their delivery attempts. Create and Update
 * validate the request, seal the secret and only then write, so a refused request stores nothing.
 * Responses are built without the secret. ListAttempts and Retry first confirm that the webhook
 * exists, then work on the deliveries repository.
 */
#include "internal/service/webhook_service.hpp"

#include <algorithm>
#include <cctype>

#include "internal/appcontext/context_info.hpp"

namespace kelvora {

namespace {

// The event types a webhook may subscribe to. A type missing here is refused on create and update,
// so a new one must be added before it can be subscribed to.
constexpr std::string_view kEventTypes[] = {
    "letter.registered",  "letter.updated",  "letter.removed",    "disposition.created",
    "discussion.mention", "receipt.changed", "outgoing.approved", "outgoing.sent",
};

Error Refused(std::string_view text) { return Error::Validation(std::string(text), kCodeInvalidField); }

// Matches exactly, including case, and one unknown type refuses the whole list. An empty list
// passes.
Status CheckTypes(const std::vector<std::string>& types) {
    for (const auto& t : types) {
        if (std::find(std::begin(kEventTypes), std::end(kEventTypes), t) == std::end(kEventTypes)) {
            return Fail(Refused("invalid event type"));
        }
    }
    return {};
}

// Leaves out Secret, even in its sealed form, so no response of this service discloses it.
WebhookResponse ToContract(const Webhook& w) {
    return WebhookResponse{.ID = w.ID,
                           .URL = w.URL,
                           .EventTypes = w.EventTypes,
                           .Active = w.Active,
                           .CreatedAt = w.CreatedAt,
                           .UpdatedAt = w.UpdatedAt};
}

}  // namespace

// Accepts an absolute http or https URL with a host and, if a port is given, a port made of
// digits. It checks the form only; the host is not resolved.
bool ValidWebhookUrl(std::string_view url) {
    std::string lower(url.substr(0, 8));
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
    std::size_t start = 0;
    if (lower.starts_with("https://")) {
        start = 8;
    } else if (lower.starts_with("http://")) {
        start = 7;
    } else {
        return false;
    }
    for (unsigned char ch : url) {
        // Refuses spaces, control characters and anything outside ASCII, so an internationalised
        // host name has to be given in its ASCII form.
        if (ch <= 0x20 || ch >= 0x7f) return false;
    }
    std::string_view authority = url.substr(start);
    // The authority ends at the first slash, question mark or hash; without one, find_first_of
    // returns npos and the whole rest is kept.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    // From here on authority is narrowed to the port text. For "[::1]:8443", close is 4, rest is
    // ":8443", host becomes "::1" and authority "8443". Empty brackets, a lone colon or other text
    // after the bracket is refused.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        if (close == std::string_view::npos || close == 1) return false;
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.size() == 1)) return false;
        host = host.substr(1, close - 1);
        authority = rest.empty() ? std::string_view() : rest.substr(1);
    } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
        // Splits at the first colon, so an IPv6 address without brackets fails: "fe80::1" leaves
        // ":1" as the port, which is not all digits.
        authority = host.substr(colon + 1);
        host = host.substr(0, colon);
        if (authority.empty()) return false;
    } else {
        authority = {};
    }
    if (host.empty()) return false;
    // Without a port the text is empty and all_of is true, so the URL passes.
    return std::all_of(authority.begin(), authority.end(), [](unsigned char ch) { return std::isdigit(ch) != 0; });
}

Result<ListWebhooksResponse> WebhookServiceImpl::List(const Context& ctx) const {
    auto found = webhooks_.List(ctx);
    if (!found) return Fail(found.error());
    ListWebhooksResponse out;
    for (const auto& w : *found) out.Webhooks.push_back(ToContract(w));
    return out;
}

Result<WebhookResponse> WebhookServiceImpl::Get(const Context& ctx, const Uuid& id) const {
    auto found = webhooks_.Get(ctx, id);
    if (!found) return Fail(found.error());
    return ToContract(*found);
}

Result<WebhookResponse> WebhookServiceImpl::Create(const Context& ctx, const CreateWebhookRequest& request) const {
    if (!ValidWebhookUrl(request.URL)) return Fail(Refused("invalid url"));
    // The length is counted in bytes of the plain secret and has to be checked before sealing.
    if (request.Secret.size() < kMinWebhookSecret) return Fail(Refused("secret too short"));
    if (auto s = CheckTypes(request.EventTypes); !s) return Fail(s.error());
    auto sealed = secrets_.Seal(request.Secret);
    if (!sealed) return Fail(sealed.error());
    Webhook w;
    w.URL = request.URL;
    w.Secret = std::move(*sealed);
    w.EventTypes = request.EventTypes;
    // A webhook is active unless the request says otherwise.
    w.Active = request.Active.value_or(true);
    // Without a caller in the context, the webhook is still created and CreatedBy is left unset.
    if (auto caller = CallerOf(ctx)) w.CreatedBy = (*caller)->UserID;
    if (auto s = webhooks_.Create(ctx, w); !s) return Fail(s.error());
    return ToContract(w);
}

Result<WebhookResponse> WebhookServiceImpl::Update(const Context& ctx, const Uuid& id,
                                                   const UpdateWebhookRequest& request) const {
    // Absent fields are neither checked nor changed. The checks come before the read, so an
    // invalid request is refused even for an unknown ID.
    if (request.URL && !ValidWebhookUrl(*request.URL)) return Fail(Refused("invalid url"));
    if (request.Secret && request.Secret->size() < kMinWebhookSecret) return Fail(Refused("secret too short"));
    if (request.EventTypes) {
        if (auto s = CheckTypes(*request.EventTypes); !s) return Fail(s.error());
    }
    auto found = webhooks_.Get(ctx, id);
    if (!found) return Fail(found.error());
    Webhook w = std::move(*found);
    if (request.URL) w.URL = *request.URL;
    // Without a new secret, the sealed one just loaded is written back as it is; sealing it again
    // would leave a value that no longer opens to the secret.
    if (request.Secret) {
        auto sealed = secrets_.Seal(*request.Secret);
        if (!sealed) return Fail(sealed.error());
        w.Secret = std::move(*sealed);
    }
    if (request.EventTypes) w.EventTypes = *request.EventTypes;
    if (request.Active) w.Active = *request.Active;
    if (auto s = webhooks_.Update(ctx, w); !s) return Fail(s.error());
    return ToContract(w);
}

Status WebhookServiceImpl::Delete(const Context& ctx, const Uuid& id) const { return webhooks_.Delete(ctx, id); }

Status WebhookServiceImpl::Exists(const Context& ctx, const Uuid& id) const {
    auto found = webhooks_.Get(ctx, id);
    if (found) return {};
    // Gives the missing webhook its own message, so that callers can tell it from a missing
    // delivery. Other errors pass through unchanged.
    if (found.error().kind() == ErrorKind::kNotFound) return Fail(Error::NotFound("webhook not found"));
    return Fail(found.error());
}

Result<ListWebhookAttemptsResponse> WebhookServiceImpl::ListAttempts(const Context& ctx, const Uuid& id,
                                                                     std::int64_t limit) const {
    // Without this check an unknown webhook could look like one that has no attempts yet.
    if (auto s = Exists(ctx, id); !s) return Fail(s.error());
    auto found = deliveries_.ListAttempts(ctx, id, limit);
    if (!found) return Fail(found.error());
    ListWebhookAttemptsResponse out;
    out.Attempts.reserve(found->size());
    for (const auto& a : *found) {
        out.Attempts.push_back(WebhookAttemptResponse{.EventID = a.EventID,
                                                      .Attempt = a.Attempt,
                                                      .AttemptedAt = a.AttemptedAt,
                                                      .StatusCode = a.StatusCode,
                                                      .Error = a.Error,
                                                      .NextAttemptAt = a.NextAttemptAt});
    }
    return out;
}

Result<WebhookDeliveryResponse> WebhookServiceImpl::Retry(const Context& ctx, const Uuid& id,
                                                          std::int64_t event_id) const {
    if (auto s = Exists(ctx, id); !s) return Fail(s.error());
    // The same instant is stored as the due time and returned as NextAttemptAt, so the two agree.
    const Time now = Now();
    if (auto s = deliveries_.Requeue(ctx, id, event_id, now); !s) {
        if (s.error().kind() == ErrorKind::kNotFound) return Fail(Error::NotFound("delivery not found"));
        return Fail(s.error());
    }
    // The callback is optional and runs only after the requeue succeeded, so whoever it notifies
    // can already find the delivery.
    if (queued_) queued_();
    return WebhookDeliveryResponse{
        .EventID = event_id, .Status = std::string(delivery_status::kPending), .NextAttemptAt = now};
}

}  // namespace kelvora
