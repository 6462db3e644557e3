// What a client meets at the edges of the HTTP layer: answers the frame makes itself, requests refused on
// their header, deadlines, half-closed peers, one client's share of the connections, text rules.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1u << 20;
constexpr auto kAnswerLimit = 5s;

::testing::AssertionResult HasCors(const HttpResponse& r) {
    for (const auto& [name, value] : kCorsHeaders) {
        if (r.Header(name) != value) {
            return ::testing::AssertionFailure() << name << " is " << r.Header(name).value_or("<absent>") << " in\n"
                                                 << r.Describe().substr(0, 1000);
        }
    }
    return ::testing::AssertionSuccess();
}

// The error body of the routes, {"error":text,"message":"","code":status}.
::testing::AssertionResult JsonError(const HttpResponse& r, int status, std::string_view text) {
    if (r.status != status || r.Header("Content-Type") != "application/json") {
        return ::testing::AssertionFailure() << r.Describe().substr(0, 1000);
    }
    const json::value want = {{"error", text}, {"message", ""}, {"code", status}};
    if (r.Json() != want) return ::testing::AssertionFailure() << r.body;
    return ::testing::AssertionSuccess();
}

std::string Head(std::string_view method, std::string_view path, const Headers& headers) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nHost: a\r\n", method, path);
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    return out + "\r\n";
}

class SystemEdgeTest : public ServerTest {
protected:
    ServerOptions Options() override {
        ServerOptions o;
        o.config["server.header-timeout-in-second"] = "1";
        o.config["server.body-timeout-in-second"] = "3";
        o.config["server.max-connections-per-address"] = "2";
        o.config["server.request-buffer-mib"] = "1";
        return o;
    }
    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        user_ = CreateUser(db(), {.departments = {"SEC"}, .roles = {{.code = "staff"}}});
        token_ = MintToken(server().jwt_secret(), user_);
    }
    HttpConnection Connect(std::string_view from = {}) { return HttpConnection(server().port(), kAnswerLimit, from); }

    CreatedUser user_;
    std::string token_;
};

// Refusals of the frame and redirects carry the CORS headers, so that a page on another origin reads
// them; on a route, a refusal is the route's JSON error body.
TEST_F(SystemEdgeTest, AnswersOfTheFrameCarryCorsAndRoutesKeepTheirErrorShape) {
    struct Case {
        std::string name, bytes;
        int status;
        std::string json_error;  // empty: not a JSON error body
    };
    const std::string bearer = "Bearer " + token_;
    const std::vector<Case> cases = {
        {"413 on a JSON route before its body",
         Head("POST", "/api/v1/auth/login", {{"Content-Type", "application/json"}, {"Content-Length", "2000000"}}), 413,
         "request body too large"},
        {"413 on an upload before its body",
         Head("POST", "/api/v1/files/documents",
              {{"Authorization", bearer},
               {"Content-Type", "multipart/form-data; boundary=x"},
               {"Content-Length", std::to_string(30 * kMiB)}}),
         413, "file too large"},
        {"431", Head("GET", "/health", {{"X-Big", std::string(100000, 'v')}}), 431, ""},
        {"400 framing", Head("GET", "/health", {{"Content-Length", "x"}}), 400, ""},
        {"400 without Host", "GET /health HTTP/1.1\r\n\r\n", 400, ""},
        {"505", "GET /health HTTP/2.0\r\nHost: a\r\n\r\n", 505, ""},
        {"301 to the registered path", Head("GET", "/api/v1/users/", {}), 301, ""},
        {"307 to the registered path", Head("POST", "/api/v1/master/labels/", {{"Content-Length", "0"}}), 307, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send(c.bytes));
        const HttpResponse r = conn.ReadResponse();
        EXPECT_EQ(r.status, c.status) << r.Describe();
        EXPECT_TRUE(HasCors(r));
        if (!c.json_error.empty()) {
            EXPECT_TRUE(JsonError(r, c.status, c.json_error));
        } else if (c.status >= 400) {
            EXPECT_TRUE(r.Header("Content-Type").value_or("").starts_with("text/plain")) << r.Describe();
        } else {
            EXPECT_TRUE(r.HasHeader("Location"));
        }
    }
    // The guard's own answers expose what a page needs to read.
    HttpResponse options = client().Request("OPTIONS", "/api/v1/auth/login");
    EXPECT_EQ(options.status, 204);
    EXPECT_TRUE(HasCors(options));
}

// A guarded route without a bearer token is answered on its header: its body is never read, and the
// connection closes after the answer.
TEST_F(SystemEdgeTest, GuardedRoutesRefuseAMissingTokenBeforeTheBody) {
    for (const std::string authorization : {"", "Basic YTpi", "Bearer "}) {
        for (const auto& [path, length] :
             {std::pair{"/api/v1/files/documents", 20 * kMiB}, std::pair{"/api/v1/users/profile", kMiB / 2}}) {
            SCOPED_TRACE(fmt::format("{} with Authorization '{}'", path, authorization));
            Headers headers = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(length)}};
            if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
            HttpConnection conn = Connect();
            ASSERT_TRUE(conn.Send(Head(path == std::string("/api/v1/users/profile") ? "PUT" : "POST", path, headers)));
            const HttpResponse r = conn.ReadResponse();
            EXPECT_EQ(r.status, 401) << r.Describe();
            EXPECT_EQ(r.Json().at("message"), "Authorization token is required");
            EXPECT_TRUE(r.connection_closed);
            EXPECT_TRUE(conn.WaitClosed(kAnswerLimit));
        }
    }
}

// Bodies held at once have a budget: past it a body is refused before it is read, and the bodies being
// read go on.
TEST_F(SystemEdgeTest, BodiesPastTheBufferBudgetAreRefusedWith503) {
    const std::string body = R"({"email":"nobody@example.org","password":"wrong-pass"})" + std::string(700000, ' ');
    const auto head = [&](bool expect) {
        Headers h = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
        if (expect) h.emplace_back("Expect", "100-continue");
        return Head("POST", "/api/v1/auth/login", h);
    };
    // The go-ahead comes once the first body holds its share of the budget.
    const int first = ConnectLoopback(server().port(), 5s);
    ASSERT_GE(first, 0);
    const std::string first_head = head(true);
    ASSERT_EQ(::send(first, first_head.data(), first_head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(first_head.size()));
    std::string go_ahead;
    char buf[256];
    while (go_ahead.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(first, buf, sizeof buf, 0);
        ASSERT_GT(n, 0) << "no go-ahead";
        go_ahead.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(go_ahead.starts_with("HTTP/1.1 100 Continue")) << go_ahead;

    HttpConnection second = Connect();
    ASSERT_TRUE(second.Send(head(false)));
    const HttpResponse refused = second.ReadResponse();
    EXPECT_TRUE(JsonError(refused, 503, "server busy"));
    EXPECT_TRUE(HasCors(refused));
    EXPECT_TRUE(second.WaitClosed(kAnswerLimit));

    ASSERT_EQ(::send(first, body.data(), body.size(), MSG_NOSIGNAL), static_cast<ssize_t>(body.size()));
    ::shutdown(first, SHUT_WR);
    std::string answer;
    for (ssize_t n; (n = ::recv(first, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(first);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 401 ")) << answer.substr(0, 300);
}

// Large headers still arriving share the same budget: of two that together pass it, one is refused with
// 503 while it arrives; the other waits out its deadline.
TEST_F(SystemEdgeTest, LargeHeadersStillArrivingShareTheBudget) {
    const auto header = [](int fields) {
        std::string out = "GET /health HTTP/1.1\r\nHost: a\r\n";
        for (int i = 0; i < fields; ++i) out += fmt::format("X-Pad-{}: {}\r\n", i, std::string(60000, 'v'));
        return out;  // never finished
    };
    HttpConnection large = Connect();
    ASSERT_TRUE(large.Send(header(15)));
    HttpConnection smaller = Connect();
    ASSERT_TRUE(smaller.Send(header(5)));
    int refused = 0;
    for (HttpConnection* conn : {&large, &smaller}) {
        const HttpResponse r = conn->ReadResponse();
        EXPECT_TRUE(r.status == 503 || r.status == 408) << r.Describe();
        EXPECT_TRUE(HasCors(r));
        if (r.status == 503) ++refused;
    }
    EXPECT_EQ(refused, 1);
}

// A header has a deadline from its first byte; a body one between its bytes, so a slow upload that keeps
// sending goes on; either passed is answered 408 before the connection closes.
TEST_F(SystemEdgeTest, HeaderAndBodyDeadlinesAnswer408) {
    {
        SCOPED_TRACE("a header that stops half-way");
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send("GET /health HTTP/1.1\r\nHost: a\r\n"));
        const HttpResponse r = conn.ReadResponse();
        EXPECT_EQ(r.status, 408) << r.Describe();
        EXPECT_TRUE(HasCors(r));
        EXPECT_TRUE(conn.WaitClosed(kAnswerLimit));
    }
    const std::string body = R"({"email":"nobody@example.org","password":"wrong-pass"})";
    const std::string head =
        Head("POST", "/api/v1/auth/login",
             {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}});
    {
        SCOPED_TRACE("a body that stops half-way");
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send(head + body.substr(0, 10)));
        const HttpResponse r = conn.ReadResponse();
        EXPECT_TRUE(JsonError(r, 408, "Request Timeout"));
        EXPECT_TRUE(HasCors(r));
        EXPECT_TRUE(conn.WaitClosed(kAnswerLimit));
    }
    {
        SCOPED_TRACE("a body that keeps coming past the header's deadline");
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send(head));
        // The client's own pace: each pause well inside the body's deadline, all of them past the header's.
        for (std::size_t at = 0; at < body.size(); at += 16) {
            std::this_thread::sleep_for(400ms);
            ASSERT_TRUE(conn.Send(body.substr(at, 16)));
        }
        const HttpResponse r = conn.ReadResponse();
        EXPECT_EQ(r.status, 401) << r.Describe();
    }
}

// A peer that shuts down its sending side after the request still reads: the request runs to its end and
// is answered, then the connection closes.
TEST_F(SystemEdgeTest, AHalfClosedPeerIsAnswered) {
    struct Case {
        std::string name, bytes;
        int status;
    };
    const auto post = [](std::string_view path, const std::string& body, const Headers& extra) {
        Headers h = {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}};
        h.insert(h.end(), extra.begin(), extra.end());
        return Head("POST", path, h) + body;
    };
    const std::vector<Case> cases = {
        {"a registration",
         post("/api/v1/letters/incoming", R"({"subject":"half-closed","reference_number":"HC-1"})",
              {{"Authorization", "Bearer " + token_}}),
         201},
        {"a sign-in with the right password",
         post("/api/v1/auth/login", json::serialize(json::object{{"email", user_.email}, {"password", user_.password}}),
              {}),
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send(c.bytes));
        conn.ShutdownWrite();
        const HttpResponse r = conn.ReadResponse();
        EXPECT_EQ(r.status, c.status) << r.Describe();
        EXPECT_TRUE(r.connection_closed);
        EXPECT_TRUE(conn.WaitClosed(kAnswerLimit));
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM letters_incoming WHERE subject = 'half-closed'"), 1);
}

// Headers that begin and wait for the test's next step: their deadline is far beyond any such wait, so
// that a connection here closes only to make room.
class AddressShareTest : public SystemEdgeTest {
protected:
    ServerOptions Options() override {
        ServerOptions o = SystemEdgeTest::Options();
        o.config["server.header-timeout-in-second"] = "600";
        return o;
    }
};

// One client address holds at most its share of the connections: at the cap its connections that have
// not sent a whole header make room, oldest first. The host itself is not limited.
TEST_F(AddressShareTest, OneAddressCannotHoldTheConnections) {
    constexpr std::string_view kClient = "127.0.0.2";
    const std::string rest = "ET /health HTTP/1.1\r\nHost: a\r\n\r\n";
    HttpConnection oldest = Connect(kClient);
    ASSERT_TRUE(oldest.Send("G"));
    HttpConnection older = Connect(kClient);
    ASSERT_TRUE(older.Send("G"));
    // Both have begun their header: the server has them in order.
    ASSERT_TRUE(oldest.Send("E"));
    HttpConnection newest = Connect(kClient);
    const auto made_room = oldest.ReadUntilClose(kAnswerLimit);
    EXPECT_TRUE(made_room.closed) << "the oldest waiting connection makes room";
    EXPECT_EQ(made_room.text, "") << "closed unanswered";
    ASSERT_TRUE(newest.Send("G" + rest));
    EXPECT_EQ(newest.ReadResponse().status, 200);
    ASSERT_TRUE(older.Send(rest));
    EXPECT_EQ(older.ReadResponse().status, 200);

    std::vector<HttpConnection> local;
    for (int i = 0; i < 5; ++i) {
        local.push_back(Connect("127.0.0.1"));
        ASSERT_TRUE(local.back().Send("G"));
    }
    for (auto& conn : local) {
        ASSERT_TRUE(conn.Send(rest));
        EXPECT_EQ(conn.ReadResponse().status, 200);
    }
}

// Framing and text the routes cannot take: refused with the status that says why.
TEST_F(SystemEdgeTest, TextAndFramingTheRoutesCannotTakeAreRefused) {
    HttpClient api = ClientFor(user_);
    for (const auto& [target, name] : std::vector<std::pair<std::string, std::string>>{
             {"/api/v1/letters/incoming?q=%00", "q"},
             {"/api/v1/letters/incoming?q=a%00b", "q"},
             {"/api/v1/letters/incoming?q=%ff", "q"},
             {"/api/v1/letters/incoming?page=1&status=%c0%af", "status"},
             {"/api/v1/users/mention?search=%ed%a0%80", "search"},
             {"/api/v1/letters/inbox?q=%f4%90%80%80", "q"},
         }) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(JsonError(api.Get(target), 400, "invalid " + name));
    }
    EXPECT_EQ(api.Get("/api/v1/letters/incoming?q=%c3%a9t%C3%A9").status, 200) << "UTF-8 text is text";

    MultipartBody form;
    form.File("file", "note.txt", "text/plain\rX-Injected: 1", "hello");
    const HttpResponse upload =
        api.Request("POST", "/api/v1/files/documents", form.Body(), {{"Content-Type", form.ContentType()}});
    EXPECT_EQ(upload.status, 400) << upload.Describe();

    // HTTP/1.0 has no chunked coding of its own: the answer closes the connection, whatever it asked for.
    for (const auto& [framing, closes] : {std::pair{"Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", true},
                                          std::pair{"Content-Length: 2\r\n\r\n{}", false}}) {
        SCOPED_TRACE(framing);
        HttpConnection conn = Connect();
        ASSERT_TRUE(conn.Send(std::string("POST /api/v1/auth/login HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n"
                                          "Content-Type: application/json\r\n") +
                              framing));
        const HttpResponse r = conn.ReadResponse();
        EXPECT_EQ(r.status, 400) << r.Describe();
        EXPECT_EQ(r.connection_closed, closes) << r.Describe();
    }
}

}  // namespace
}  // namespace kelvora::itest
