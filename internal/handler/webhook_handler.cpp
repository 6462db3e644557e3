#include "internal/handler/webhook_handler.hpp"

#include "internal/http/response.hpp"

namespace kelvora {

namespace {

// The one place where the webhook routes turn a failure into a status.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kValidation, 400},
    {ErrorKind::kNotFound, 404, "webhook not found"},
    {std::nullopt, 500},
};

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
    if (Status done = service_.Delete(c.Ctx(), *id); !done) {
        WriteFailure(c, done.error(), kStatuses);
        return;
    }
    resource::Deleted(c);
}

}  // namespace kelvora
