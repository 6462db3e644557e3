#include "internal/handler/event_handler.hpp"

#include <charconv>

#include "internal/appcontext/context_info.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/jwt.hpp"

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

// A client that reads nothing is closed past this; it resumes from the last id it got.
constexpr std::size_t kMaxUnsentBytes = 1u << 20;
// A stream catching up is given more only below this, so that a long catch-up never passes the limit.
constexpr std::size_t kCatchUpMark = 256u << 10;

constexpr std::string_view kTokenExpired = "event: token-expired\ndata: {}\n\n";
constexpr std::string_view kHeartbeat = ": keep-alive\n\n";

// One stream in the text/event-stream format; called on the feed's thread.
class SseSink final : public EventSink {
public:
    SseSink(std::shared_ptr<ResponseStream> stream, std::optional<Time> expires_at, std::chrono::seconds heartbeat)
        : stream_(std::move(stream)), expires_at_(expires_at), heartbeat_(heartbeat), last_(Now()) {}

    bool Deliver(const StreamedEvent& event) override {
        std::string frame;
        frame.reserve(event.Json.size() + event.Type.size() + 40);
        frame += "id: ";
        frame += std::to_string(event.ID);
        frame += "\nevent: ";
        frame += event.Type;
        frame += "\ndata: ";
        frame += event.Json;
        frame += "\n\n";
        if (!stream_->Write(frame)) return false;
        last_ = Now();
        return true;
    }

    bool Busy() const override { return stream_->Unsent() > kCatchUpMark; }

    bool Tick(Time now) override {
        if (stream_->Closed()) return false;
        if (expires_at_ && now >= *expires_at_) {
            // The client signs in again and opens a new stream from its last id.
            stream_->Write(kTokenExpired);
            stream_->End();
            return false;
        }
        if (now - last_ < heartbeat_) return true;
        last_ = now;
        return stream_->Write(kHeartbeat);
    }

private:
    std::shared_ptr<ResponseStream> stream_;
    std::optional<Time> expires_at_;
    std::chrono::seconds heartbeat_;
    Time last_;
};

// The guard's answer shape, for the stream that authenticates itself.
void Unauthorized(HttpContext& c, int status, std::string_view message) {
    WriteErrorResponse(
        c, ErrorResponse{"auth_error", std::string(message), json::object{{"entity", "auth_handler"}}, status});
}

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

namespace kelvora {

void EventHandlerImpl::Stream(HttpContext& c) {
    Caller caller;
    if (auto ticket = c.NonEmptyQuery("ticket")) {
        auto holder = service_.RedeemTicket(c.Ctx(), *ticket);
        if (!holder) {
            logger::FromContext(c).WithError(holder.error()).Error("EventHandler::Stream -> Ticket lookup failed");
            Unauthorized(c, 503, "Service unavailable");
            return;
        }
        if (!*holder) {
            logger::FromContext(c).Error("EventHandler::Stream -> Invalid ticket");
            Unauthorized(c, 401, "Invalid or expired ticket");
            return;
        }
        caller.UserID = (*holder)->UserID;
        caller.TokenExpiresAt = (*holder)->TokenExpiresAt;
    } else {
        auto token = BearerToken(c.HeaderOr("Authorization"));
        if (!token) {
            Unauthorized(c, 401, "Authorization token is required");
            return;
        }
        auto user = auth_.AuthenticateToken(c.Ctx(), *token);
        if (!user) {
            const bool outage = user.error().kind() == ErrorKind::kUnavailable;
            logger::FromContext(c).WithError(user.error()).Error("EventHandler::Stream -> Invalid token");
            Unauthorized(c, outage ? 503 : 401, outage ? "Service unavailable" : "Invalid or expired token");
            return;
        }
        caller.UserID = user->ID;
        caller.DepartmentID = user->DepartmentID.value_or(kNilUuid);
        caller.TokenExpiresAt = user->ExpiresAt;
    }
    const Uuid user_id = caller.UserID;
    const std::optional<Time> expires_at = caller.TokenExpiresAt;
    c.SetCtx(WithCaller(c.Ctx(), std::move(caller)));

    // A browser that reconnects sends the last id it got, newer than the ?after= it started with.
    std::optional<std::int64_t> after;
    std::optional<std::string> cursor;
    if (auto last = c.Header("Last-Event-ID"); last && !last->empty()) {
        cursor = std::string(*last);
    } else {
        cursor = c.NonEmptyQuery("after");
    }
    if (cursor) {
        after = Whole(*cursor);
        if (!after) {
            WriteErrorText(c, 400, "invalid cursor");
            return;
        }
        if (auto kept = service_.CheckCursor(c.Ctx(), *after); !kept) {
            WriteFailure(c, kept.error(), kStatuses);
            return;
        }
    } else {
        // From now on: what commits after the stream was asked for.
        auto latest = service_.LatestEventID(c.Ctx());
        if (!latest) {
            WriteFailure(c, latest.error(), kStatuses);
            return;
        }
        after = *latest;
    }

    c.SetStaticHeader("Content-Type", "text/event-stream");
    c.SetStaticHeader("Cache-Control", "no-cache");
    // Proxies that buffer answers would hold the events back.
    c.SetStaticHeader("X-Accel-Buffering", "no");
    c.WriteStatus(200);
    auto stream = c.StartStream(StreamOptions{.max_unsent = kMaxUnsentBytes, .end_on_drain = true});
    if (stream->Closed()) return;
    feed_.Subscribe(user_id, *after, std::make_shared<SseSink>(std::move(stream), expires_at, options_.heartbeat));
}

}  // namespace kelvora
