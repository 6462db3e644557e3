// The event stream through the real servers: two instances on one database, resumption, tickets, muted
// types, a client that stops reading and the end of the caller's token.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "integration/support/sse_client.hpp"

namespace kelvora::itest {

namespace {

constexpr const char* kLetters = "/api/v1/letters/incoming";
constexpr const char* kStream = "/api/v1/events/stream";

json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

class EventStreamTest : public ServerTest {
protected:
    // A comment line every second, so that one is seen without a long wait.
    ServerOptions Options() override {
        return {.config = {{"events.stream-heartbeat-seconds", "1"}, {"metrics.port", YamlQuote("0")}}};
    }

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        reader_ = CreateUser(db(), {.name = "Reader", .departments = {"FIN"}});
        db().Exec(
            "INSERT INTO app_settings(key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', "
            "'{\"department_codes\": [\"FIN\"]}')");
        clerk_http_.emplace(ClientFor(clerk_));
        reader_http_.emplace(ClientFor(reader_));
        reader_token_ = MintToken(server().jwt_secret(), reader_);
    }

    HttpClient& clerk() { return *clerk_http_; }
    HttpClient& reader() { return *reader_http_; }
    Headers Bearer(const std::string& token) const { return {{"Authorization", "Bearer " + token}}; }
    Headers ReaderBearer() const { return Bearer(reader_token_); }

    // The registration's id, through the given client.
    std::string Register(HttpClient& through, const std::string& subject) {
        auto r = through.Post(kLetters, json::object{{"subject", subject}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // The reader's events as the list answers them.
    json::array Listed(std::int64_t after = 0) {
        return Data(reader().Get("/api/v1/events?after=" + std::to_string(after))).at("events").as_array();
    }
    static std::int64_t IdOf(const json::value& event) { return event.as_object().at("id").as_int64(); }
    // The events' ids a stream hands out until it has `n`, in the order received.
    static std::vector<std::int64_t> Ids(SseClient& stream, std::size_t n) {
        std::vector<std::int64_t> ids;
        while (ids.size() < n) {
            auto e = stream.NextEvent();
            if (!e) break;
            ids.push_back(std::stoll(e->id));
        }
        return ids;
    }

    // Waits until the server has closed at least n streams whose clients stopped reading; false after 30 s.
    bool WaitForSlowCloses(int n) {
        std::smatch m;
        const std::string err = server().Stderr();
        if (!std::regex_search(err, m, std::regex(R"(Metrics listening on 127\.0\.0\.1:(\d+))"))) return false;
        HttpClient metrics(static_cast<unsigned short>(std::stoi(m[1])));
        constexpr std::string_view kSeries = "\nkelvora_http_streams_closed_slow_total ";
        for (const auto deadline = std::chrono::steady_clock::now() + 30s;
             std::chrono::steady_clock::now() < deadline;) {
            // The series follows its HELP and TYPE lines.
            const std::string body = metrics.Get("/metrics").body;
            if (const std::size_t at = body.find(kSeries); at != std::string::npos) {
                if (std::stod(body.substr(at + kSeries.size())) >= n) return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    CreatedUser clerk_, reader_;
    std::string reader_token_;
    std::optional<HttpClient> clerk_http_, reader_http_;
};

// An event committed through instance B reaches a stream held on instance A, framed as the list shows it.
TEST_F(EventStreamTest, AnEventCommittedThroughOneInstanceReachesAStreamOnAnother) {
    ServerOptions second = Options();
    second.config["jwt.token.secret"] = YamlQuote(server().jwt_secret());
    ServerProcess b(db(), second);
    HttpClient clerk_on_b(b.port());
    clerk_on_b.SetBearer(MintToken(b.jwt_secret(), clerk_));

    SseClient stream(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
    ASSERT_EQ(stream.Head().status, 200) << stream.Head().Describe();
    EXPECT_EQ(stream.Head().Header("Content-Type").value_or(""), "text/event-stream");
    EXPECT_EQ(stream.Head().Header("Cache-Control").value_or(""), "no-cache");
    const std::string letter = Register(clerk_on_b, "Through B");
    auto event = stream.NextEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event, "letter.registered");
    const json::array listed = Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(event->id, std::to_string(IdOf(listed.at(0))));
    EXPECT_EQ(json::parse(event->data), listed.at(0));
    EXPECT_EQ(Str(listed.at(0).as_object().at("letter_id")), letter);
    // With nothing to send, a comment line keeps the connection in use.
    auto quiet = stream.Next();
    ASSERT_TRUE(quiet.has_value());
    EXPECT_EQ(quiet->comment, "keep-alive");
}

// A stream resumed after Last-Event-ID (which wins over ?after=) misses nothing and repeats nothing,
// whether the events committed while it was away or after it returned.
TEST_F(EventStreamTest, LastEventIdResumesWithoutLossOrRepeat) {
    for (int i = 0; i < 3; ++i) Register(clerk(), "Before " + std::to_string(i));
    std::vector<std::int64_t> first;
    {
        SseClient stream(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
        first = Ids(stream, 3);
    }
    ASSERT_EQ(first.size(), 3u);
    for (int i = 0; i < 2; ++i) Register(clerk(), "Away " + std::to_string(i));
    Headers resume = ReaderBearer();
    resume.emplace_back("Last-Event-ID", std::to_string(first.at(1)));
    SseClient stream(server().port(), std::string(kStream) + "?after=0", {.headers = resume});
    ASSERT_EQ(stream.Head().status, 200) << stream.Head().Describe();
    auto resumed = Ids(stream, 3);
    Register(clerk(), "Back");
    auto live = Ids(stream, 1);
    resumed.insert(resumed.end(), live.begin(), live.end());

    std::vector<std::int64_t> want;
    for (const auto& e : Listed(first.at(1))) want.push_back(IdOf(e));
    ASSERT_EQ(want.size(), 4u);
    EXPECT_EQ(resumed, want);
}

// The instance's LISTEN connection is lost: it comes back and catches up on what committed meanwhile.
TEST_F(EventStreamTest, EventsCommittedWhileTheListenerIsAwayStillArrive) {
    SseClient stream(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
    ASSERT_EQ(stream.Head().status, 200);
    const std::string cut = *db().Scalar(
        "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = current_database() "
        "AND query LIKE 'LISTEN kelvora_events%'");
    ASSERT_EQ(cut, "1");
    Register(clerk(), "While away");
    auto event = stream.NextEvent();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->event, "letter.registered");
    EXPECT_EQ(event->id, std::to_string(IdOf(Listed().at(0))));
}

TEST_F(EventStreamTest, ATicketOpensOneStreamOnceAndNotAfterItExpires) {
    auto issued = reader().Post("/api/v1/events/ticket", json::object{});
    ASSERT_EQ(issued.status, 201) << issued.Describe();
    const std::string ticket = Str(Data(issued).at("ticket"));
    {
        SseClient stream(server().port(), std::string(kStream) + "?after=0&ticket=" + ticket);
        ASSERT_EQ(stream.Head().status, 200) << stream.Head().Describe();
        Register(clerk(), "By ticket");
        auto event = stream.NextEvent();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->event, "letter.registered");
    }
    // Used up; and a ticket past its minute is refused like an unknown one.
    auto expired = Str(Data(reader().Post("/api/v1/events/ticket", json::object{})).at("ticket"));
    db().Exec("UPDATE event_tickets SET expires_at = now() - interval '1 second'");
    for (const std::string& t : {ticket, expired, std::string("00ff")}) {
        SseClient again(server().port(), std::string(kStream) + "?ticket=" + t);
        EXPECT_EQ(again.Head().status, 401) << t;
        EXPECT_EQ(again.Head().Json(), (json::object{{"error", "auth_error"},
                                                     {"message", "Invalid or expired ticket"},
                                                     {"details", {{"entity", "auth_handler"}}},
                                                     {"code", 401}}));
    }
    SseClient anonymous(server().port(), kStream);
    EXPECT_EQ(anonymous.Head().status, 401);
    // The access log names the query without the ticket's value.
    ASSERT_TRUE(server().SyncLogs());
    EXPECT_EQ(server().Stdout().find(ticket), std::string::npos);
    EXPECT_EQ(server().Stdout().find(expired), std::string::npos);
    EXPECT_NE(server().Stdout().find("ticket=[redacted]"), std::string::npos);
}

// Without a cursor the stream starts with what commits after it was asked for.
TEST_F(EventStreamTest, WithoutACursorOnlyNewEventsCome) {
    Register(clerk(), "Old");
    SseClient stream(server().port(), kStream, {.headers = ReaderBearer()});
    ASSERT_EQ(stream.Head().status, 200);
    Register(clerk(), "New");
    auto event = stream.NextEvent();
    ASSERT_TRUE(event.has_value());
    const json::array listed = Listed();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(event->id, std::to_string(IdOf(listed.at(1))));
}

TEST_F(EventStreamTest, CursorsAreCheckedAsTheListChecksThem) {
    const std::string letter = Register(clerk(), "Kept");
    const std::int64_t oldest = IdOf(Listed().at(0));
    Register(clerk(), "Later");
    db().Exec("DELETE FROM events WHERE id = $1", {std::to_string(oldest)});
    struct Case {
        std::string query;
        Headers extra;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"?after=abc", {}, 400, "invalid cursor"},
        {"", {{"Last-Event-ID", "-3"}}, 400, "invalid cursor"},
        {"?after=" + std::to_string(oldest), {}, 410, "cursor too old"},
        {"?after=0", {{"Last-Event-ID", std::to_string(oldest)}}, 410, "cursor too old"},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.query);
        Headers headers = ReaderBearer();
        headers.insert(headers.end(), tc.extra.begin(), tc.extra.end());
        SseClient stream(server().port(), std::string(kStream) + tc.query, {.headers = headers});
        EXPECT_EQ(stream.Head().status, tc.status);
        EXPECT_EQ(stream.Head().Json(), ErrorBody(tc.error, tc.status));
    }
}

// A muted type stays out of a stream, both of what it catches up on and of what comes live.
TEST_F(EventStreamTest, AMutedTypeStaysOut) {
    auto muted = reader().Put("/api/v1/users/profile",
                              json::object{{"notification_prefs", {{"events", {{"letter.updated", false}}}}}});
    ASSERT_EQ(muted.status, 200) << muted.Describe();
    const std::string letter = Register(clerk(), "Muted");
    ASSERT_EQ(clerk().Put(std::string(kLetters) + "/" + letter, json::object{{"subject", "Changed"}}).status, 200);
    SseClient stream(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
    ASSERT_EQ(stream.Head().status, 200);
    ASSERT_EQ(clerk().Put(std::string(kLetters) + "/" + letter, json::object{{"subject", "Again"}}).status, 200);
    Register(clerk(), "Heard");
    std::vector<std::string> types;
    for (int i = 0; i < 2; ++i) {
        auto e = stream.NextEvent();
        ASSERT_TRUE(e.has_value());
        types.push_back(e->event);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"letter.registered", "letter.registered"}));
    EXPECT_EQ(db().Count("SELECT count(*) FROM events WHERE type = 'letter.updated'"), 2);
}

// A client that reads nothing is closed once its unsent bytes pass 1 MiB; one that resumes from far
// behind is given its events as fast as it takes them, and gets them all.
TEST_F(EventStreamTest, AClientThatDoesNotReadIsClosedPastOneMebibyte) {
    // Reads its head, then nothing more.
    SseClient stalled(server().port(), std::string(kStream) + "?after=0",
                      {.headers = ReaderBearer(), .receive_buffer = 4096});
    ASSERT_EQ(stalled.Head().status, 200);
    SseClient live(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
    ASSERT_EQ(live.Head().status, 200);
    // Once the later stream has an event, both are fed live.
    Register(clerk(), "First");
    ASSERT_TRUE(live.NextEvent().has_value());
    // 256 events of 64 KiB each: 16 MiB for each stream, far more than the sockets' buffers hold.
    db().Exec(
        "WITH e AS (INSERT INTO events (type, occurred_at, data) SELECT 'letter.updated', now(), "
        "jsonb_build_object('blob', repeat('x', 65536)) FROM generate_series(1, 256) RETURNING id) "
        "INSERT INTO event_audience (user_id, event_id) SELECT $1, id FROM e",
        {reader_.id});
    db().Exec("SELECT pg_notify('kelvora_events', '0')");
    // Told by the server's counter, without reading the socket.
    ASSERT_TRUE(WaitForSlowCloses(1));
    ASSERT_TRUE(stalled.WaitClosed());
    EXPECT_FALSE(stalled.Ended()) << "cut, not ended";
    EXPECT_LT(stalled.BodyBytes(), 256u * 65536u);
    SseClient resumed(server().port(), std::string(kStream) + "?after=0", {.headers = ReaderBearer()});
    EXPECT_EQ(Ids(resumed, 257).size(), 257u);
}

// The stream ends with "token-expired" when the caller's token does, whether it was opened with the token
// or with a ticket that token asked for.
TEST_F(EventStreamTest, TokenExpiredEndsTheStream) {
    const std::string short_lived = MintToken(server().jwt_secret(), reader_, std::chrono::seconds(3));
    HttpClient short_client(server().port());
    short_client.SetBearer(short_lived);
    auto issued = short_client.Post("/api/v1/events/ticket", json::object{});
    ASSERT_EQ(issued.status, 201) << issued.Describe();
    // Both open before the token expires.
    SseClient by_token(server().port(), kStream, {.headers = Bearer(short_lived)});
    SseClient by_ticket(server().port(), std::string(kStream) + "?ticket=" + Str(Data(issued).at("ticket")));
    for (SseClient* stream : {&by_token, &by_ticket}) {
        ASSERT_EQ(stream->Head().status, 200) << stream->Head().Describe();
        auto event = stream->NextEvent();
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->event, "token-expired");
        EXPECT_FALSE(stream->NextEvent().has_value());
        EXPECT_TRUE(stream->Ended());
    }
}

}  // namespace
}  // namespace kelvora::itest
