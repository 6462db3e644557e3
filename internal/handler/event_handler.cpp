#include "internal/handler/event_handler.hpp"

#include <charconv>

#include "internal/http/response.hpp"

namespace kelvora {

namespace {

constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 1000;

// The one place where the event routes turn a failure into a status: a cursor the retention passed is
// gone for good, and the client reloads its lists.
constexpr ErrorStatus kStatuses[] = {
    {ErrorKind::kNotFound, 410},
    {std::nullopt, 500},
};

// A whole decimal number without sign; nullopt for anything else.
std::optional<std::int64_t> Whole(std::string_view text) {
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
    return value;
}

}  // namespace

void EventHandlerImpl::ListEvents(HttpContext& c) {
    ListEventsRequest request;
    if (auto after = c.NonEmptyQuery("after")) {
        auto cursor = Whole(*after);
        if (!cursor) {
            WriteErrorText(c, 400, "invalid cursor");
            return;
        }
        request.After = *cursor;
    }
    request.Limit = kDefaultLimit;
    if (auto limit = c.NonEmptyQuery("limit")) {
        auto n = Whole(*limit);
        if (!n || *n == 0) {
            WriteErrorText(c, 400, "invalid limit");
            return;
        }
        request.Limit = std::min(*n, kMaxLimit);
    }
    auto result = service_.ListEvents(c.Ctx(), request);
    resource::Answer(
        c, result, [&c](const ListEventsResponse& v) { resource::Ok(c, v.ToJson()); }, kStatuses);
}

void EventHandlerImpl::CreateTicket(HttpContext& c) {
    auto result = service_.CreateTicket(c.Ctx());
    resource::Answer(
        c, result, [&c](const EventTicketResponse& v) { resource::Created(c, v.ToJson()); }, kStatuses);
}

}  // namespace kelvora
