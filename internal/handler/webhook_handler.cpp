/*
 * Answers the webhook routes by reading path ids, the body and the query, calling the service and
 * turning its result into JSON. Input is checked before the service is called, and a failed check
 * has already written its 400, so the method just returns. Service failures become statuses
 * through one of two tables: one for the webhooks themselves, one for their deliveries.
 */
#include "internal/handler/webhook_handler.hpp"

#include <algorithm>

#include "internal/http/response.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora {

namespace {

// The one place where the webhook routes turn a failure into a status.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kValidation, 400},
    {ErrorKind::kNotFound, 404, "webhook not found"},
    {std::nullopt, 500},
};

// The delivery routes: the service names what was not found.
constexpr ErrorStatus kDeliveryStatuses[] = {
    {ErrorKind::kNotFound, 404},
    {std::nullopt, 500},
};

constexpr std::int64_t kDefaultAttempts = 100;
constexpr std::int64_t kMaxAttempts = 1000;

// Sends a service result through the webhook table. Of the success statuses only 201 is told
// apart; another value passed here would still go out as 200, because Ok fixes it.
template <class T>
void Answer(HttpContext& c, const Result<T>& result, int status = 200) {
    resource::Answer(
        c, result,
        [&c, status](const T& v) {
            if (status == 201) {
                resource::Created(c, v.ToJson());
            } else {
                resource::Ok(c, v.ToJson());
            }
        },
        kStatuses);
}

}  // namespace

void WebhookHandlerImpl::List(HttpContext& c) { Answer(c, service_.List(c.Ctx())); }

void WebhookHandlerImpl::Create(HttpContext& c) {
    auto request = resource::Body<CreateWebhookRequest>(c);
    if (!request) return;
    Answer(c, service_.Create(c.Ctx(), *request), 201);
}

void WebhookHandlerImpl::Get(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    Answer(c, service_.Get(c.Ctx(), *id));
}

// The id is examined before the body, so a request with both wrong is told about the id.
void WebhookHandlerImpl::Update(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto request = resource::Body<UpdateWebhookRequest>(c);
    if (!request) return;
    Answer(c, service_.Update(c.Ctx(), *id, *request));
}

void WebhookHandlerImpl::Delete(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    // A Status carries no value to serialise, so this bypasses Answer and writes the failure
    // itself.
    if (Status done = service_.Delete(c.Ctx(), *id); !done) {
        WriteFailure(c, done.error(), kStatuses);
        return;
    }
    resource::Deleted(c);
}

void WebhookHandlerImpl::ListAttempts(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    std::int64_t limit = kDefaultAttempts;
    // An absent or empty limit keeps 100. A limit of 0 is answered 400, while 5000 is accepted and
    // lowered to 1000.
    if (auto text = c.NonEmptyQuery("limit")) {
        auto n = ParseDecimalInt(*text);
        if (!n || *n < 1) {
            WriteErrorText(c, 400, "invalid limit");
            return;
        }
        limit = std::min(*n, kMaxAttempts);
    }
    resource::Answer(
        c, service_.ListAttempts(c.Ctx(), *id, limit),
        [&c](const ListWebhookAttemptsResponse& v) { resource::Ok(c, v.ToJson()); }, kDeliveryStatuses);
}

void WebhookHandlerImpl::RetryDelivery(HttpContext& c) {
    auto id = resource::PathId(c, "id");
    if (!id) return;
    auto event_id = ParseDecimalInt(c.Param("event_id"));
    // Event ids are decimal numbers from 1, unlike the webhook's UUID, hence the separate check
    // and error text.
    if (!event_id || *event_id < 1) {
        WriteErrorText(c, 400, "invalid event id");
        return;
    }
    // Success is 202, which neither Ok nor Created sends, so the envelope is written directly.
    resource::Answer(
        c, service_.Retry(c.Ctx(), *id, *event_id),
        [&c](const WebhookDeliveryResponse& v) { WriteResponse(c, SuccessEnvelope(v.ToJson()), 202); },
        kDeliveryStatuses);
}

}  // namespace kelvora
