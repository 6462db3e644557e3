// Hostile input: every such request is refused in the service's own shapes, the process stays up and no
// stored row changes.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/support/fixture.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// Each test sends malformed, oversized or misleading requests to a running server and checks that
// the answer has one of the shapes the service is known to give. Well-formed HTTP goes through the
// signed-in client, while requests whose raw bytes matter go through Exchange, which writes them
// to a socket and parses the answer itself. Refused and Answered turn an answer into a test
// result. The fixture stores rows and a digest of the tables before each test and compares the
// digest afterwards, so a request that was refused but still wrote something fails too.
constexpr std::size_t kMiB = 1u << 20;

// Reserving the full size first avoids repeated growth, since callers build strings of a megabyte
// and more. Zero times gives an empty string.
std::string Repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out.append(piece);
    return out;
}

// All openers come first and then all closers, so Nested("[", "]", 3) is "[[[]]]". The depth must
// not be negative, because it becomes an unsigned count in Repeat.
std::string Nested(std::string_view open, std::string_view close, int depth) {
    return Repeat(open, depth) + Repeat(close, depth);
}

// Everything except ASCII letters, digits, '-', '.' and '~' becomes %XX, so a payload cannot add
// separators of its own to the query. For example "' OR" becomes "%27%20OR".
std::string PercentEncode(std::string_view text) {
    std::string out;
    // The bytes are read as unsigned because isalnum is undefined for negative values, and because
    // a signed byte would not format as two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// The plain-text refusals of the HTTP frame.
bool FrameRefusal(const HttpResponse& r) {
    static const std::map<int, std::string> kBodies = {{400, "400 Bad Request"},
                                                       {404, "404 page not found"},
                                                       {413, "413 Request Entity Too Large"},
                                                       {431, "431 Request Header Fields Too Large"},
                                                       {500, "500 Internal Server Error"},
                                                       {501, "501 Not Implemented"},
                                                       {505, "505 HTTP Version Not Supported"}};
    // Status, exact text and content type must all agree. A 404 that the service answers in JSON
    // is therefore not a frame refusal, and a status outside the table never is one.
    auto it = kBodies.find(r.status);
    return it != kBodies.end() && r.body == it->second &&
           r.Header("Content-Type").value_or("").starts_with("text/plain");
}

// A JSON body of the service: its error body, or its envelope with the given outcome.
bool JsonShape(const HttpResponse& r, bool success) {
    // The comparison is exact, so a missing header or one with a charset parameter does not count
    // as the service's JSON.
    if (r.Header("Content-Type") != "application/json") return false;
    json::value body;
    try {
        body = r.Json();
    } catch (const std::exception&) {
        return false;
    }
    if (!body.is_object()) return false;
    const json::object& o = body.as_object();
    // The error body is accepted only when its code repeats the HTTP status, for example code 404
    // in a 404 answer. If it does not fit, the envelope check below still gets its chance with
    // success false.
    if (!success) {
        const auto* code = o.if_contains("code");
        const auto* error = o.if_contains("error");
        if (code != nullptr && code->is_int64() && code->as_int64() == r.status && error != nullptr &&
            error->is_string() && o.contains("message")) {
            return true;
        }
    }
    // The envelope needs data and errors to be present, but their values are not looked at, so
    // null is fine for either.
    const auto* ok = o.if_contains("success");
    return ok != nullptr && ok->is_bool() && ok->as_bool() == success && o.contains("data") && o.contains("errors");
}

// 4xx or 5xx, in one of the service's own shapes.
::testing::AssertionResult Refused(const HttpResponse& r) {
    // Server errors count as refusals here. A test that must rule out a 5xx has to check the
    // status itself.
    if (r.status >= 400 && r.status <= 599 && (JsonShape(r, false) || FrameRefusal(r))) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not a refusal of the service: " << r.Describe().substr(0, 2000);
}

// A read may also succeed: then it is the service's success envelope or one of its bare list records.
::testing::AssertionResult Answered(const HttpResponse& r) {
    if (r.status == 200) {
        // Having status 200 is not enough: an envelope that says success false is turned down here
        // and then passes only if it holds "users" at the top level.
        if (JsonShape(r, true)) return ::testing::AssertionSuccess();
        try {
            const json::value body = r.Json();
            // The bare list is recognised by its "users" member alone. A body that is not JSON
            // throws in Json(), is swallowed below and ends as a failure.
            if (body.is_object() && body.as_object().contains("users")) return ::testing::AssertionSuccess();
        } catch (const std::exception&) {
        }
        return ::testing::AssertionFailure() << "not an answer of the service: " << r.Describe().substr(0, 2000);
    }
    return Refused(r);
}

// Sends the bytes on a fresh connection and reads until the server closes it; the first answer, or nullopt
// when there is none. Every socket call waits 20 s at most, so a server that stops reading cannot hang the test.
std::optional<HttpResponse> Exchange(unsigned short port, std::string_view bytes, bool half_close = false) {
    const int fd = ConnectLoopback(port, std::chrono::seconds(20));
    // A failed connection looks the same to the caller as a connection closed without an answer;
    // callers that insist on an answer assert on the optional.
    if (fd < 0) return std::nullopt;
    // A refusal may come, and the connection close, before everything is written.
    for (std::size_t sent = 0; sent < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the test process.
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // An error or time-out only ends the sending. The answer may already be waiting, so
        // reading still follows.
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    // Closing just the write side tells the server that no more bytes will come, while the answer
    // can still be read.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string text;
    char buf[16384];
    // Reading stops at the server's close, an error or the time-out. A request that leaves the
    // connection open would therefore cost the full wait, which is why the hand-written requests
    // that could be served ask for "Connection: close".
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);

    const auto head_end = text.find("\r\n\r\n");
    // An answer counts only with a complete head; a connection cut in the middle of the headers
    // gives nullopt like an empty one.
    if (!text.starts_with("HTTP/1.1 ") || head_end == std::string::npos) return std::nullopt;
    HttpResponse r;
    // "HTTP/1.1 " is nine characters long, so the status digits start at offset 9; atoi stops at
    // the space after them.
    r.status = std::atoi(text.c_str() + 9);
    std::size_t pos = text.find("\r\n") + 2;
    std::size_t length = std::string::npos;  // without Content-Length the body runs to the close
    // The last header line ends exactly at head_end, so the step past its CRLF moves pos beyond
    // head_end and ends the loop. An answer without headers never enters it.
    while (pos < head_end) {
        const auto eol = text.find("\r\n", pos);
        const std::string line = text.substr(pos, eol - pos);
        if (const auto colon = line.find(": "); colon != std::string::npos) {
            r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
            // Header names are case-insensitive in HTTP, so the length is found in any spelling.
            if (strcasecmp(r.headers.back().first.c_str(), "Content-Length") == 0) {
                length = std::strtoul(r.headers.back().second.c_str(), nullptr, 10);
            }
        }
        pos = eol + 2;
    }
    // substr cuts at the end of the text, so npos takes everything that came, and a Content-Length
    // larger than the received body does no harm.
    r.body = text.substr(head_end + 4, length);
    return r;
}

class SystemHostileInputTest : public ServerTest {
protected:
    // A raw registration request of the admin with the given framing headers and payload: a request that
    // would register a letter if the frame read it as one.
    std::string Registration(std::string_view framing, std::string_view payload) const {
        return fmt::format(
            "POST /api/v1/letters/incoming HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
            "Content-Type: application/json\r\nConnection: close\r\n{}\r\n{}",
            token_, framing, payload);
    }

    void SetUp() override {
        ServerTest::SetUp();
        // The base set-up may have skipped or failed, and a return there only leaves the base
        // function, so it has to be checked again before the server is used.
        if (IsSkipped() || HasFatalFailure()) return;
        admin_ = CreateUser(
            db(),
            {.name = "Admin", .departments = {"SEC"}, .roles = {{.code = "admin", .permissions = {"user.read"}}}});
        token_ = MintToken(server().jwt_secret(), admin_);
        http_.emplace(ClientFor(admin_));

        // Rows worth protecting: letters, an open vote event with a candidate and a vote.
        for (const char* subject : {"Lab report", "Budget"}) {
            auto r = http().Post("/api/v1/letters/incoming",
                                 json::object{{"subject", subject}, {"reference_number", "REF"}});
            ASSERT_EQ(r.status, 201) << r.Describe();
            // Each round overwrites the id, so letter_ ends up naming the second letter, "Budget".
            letter_ = std::string(r.Json().at("data").at("id").as_string());
        }
        // The event runs from an hour ago to an hour from now, so it is open when the vote below
        // is cast and stays open during the test.
        auto event = http().Post("/api/v1/vote-events", json::object{{"title", "Board"},
                                                                     {"start_date", FormatUtc(Now() - 1h)},
                                                                     {"end_date", FormatUtc(Now() + 1h)}});
        ASSERT_EQ(event.status, 201) << event.Describe();
        event_ = std::string(event.Json().at("data").at("id").as_string());
        auto candidate = http().Post("/api/v1/candidates", json::object{{"vote_event_id", event_}, {"name", "A"}});
        ASSERT_EQ(candidate.status, 201) << candidate.Describe();
        const std::string candidate_id(candidate.Json().at("data").at("id").as_string());
        ASSERT_EQ(http()
                      .Post("/api/v1/votes", json::object{{"vote_event_id", event_}, {"candidate_id", candidate_id}})
                      .status,
                  201);
        // The digest must come last, after every row of the set-up is stored. It also marks the
        // set-up as complete: an assertion that fails earlier leaves the map empty, and TearDown
        // then skips its checks.
        before_ = Fingerprint();
    }

    void TearDown() override {
        if (!IsSkipped() && !before_.empty()) {
            EXPECT_TRUE(server().Running()) << "the process did not survive";
            // The process is asked again because EXPECT does not stop: without this guard a dead
            // server would add connection errors to the real finding.
            if (server().Running()) {
                EXPECT_EQ(HttpClient(server().port()).Get("/health").status, 200);
                EXPECT_EQ(http().Get("/api/v1/letters/incoming").status, 200) << "the service no longer serves";
            }
            // Maps are compared whole, so a table that was added or dropped shows up as well as a
            // changed row.
            EXPECT_EQ(Fingerprint(), before_) << "stored rows changed";
        }
        ServerTest::TearDown();
    }

    HttpClient& http() { return *http_; }

    // Row count and a digest of every row, per table; failed sign-ins are meant to leave their count.
    std::map<std::string, std::string> Fingerprint() {
        std::map<std::string, std::string> out;
        // The list is read from the catalogue on each call, so a new table is covered without a
        // change here. Views are left out by the BASE TABLE condition.
        for (const auto& row : db().Exec("SELECT table_name FROM information_schema.tables "
                                         "WHERE table_schema = 'public' AND table_type = 'BASE TABLE' "
                                         "AND table_name <> 'signin_throttle'")) {
            const std::string table = *row[0];
            // t::text turns a whole row into text, and sorting by that text makes the digest
            // independent of the order in which rows are stored. An empty table has no aggregate,
            // so coalesce gives "0 " followed by nothing. The table name is put into the statement
            // between quotes because an identifier cannot be a bound parameter.
            out[table] = db().Scalar(fmt::format("SELECT count(*) || ' ' || coalesce(md5(string_agg(t::text, '|' "
                                                 "ORDER BY t::text)), '') FROM \"{}\" t",
                                                 table))
                             .value_or("");
        }
        return out;
    }

    // Every route that takes a JSON body.
    std::vector<std::pair<std::string, std::string>> BodyRoutes() const {
        // Paths with NewId() name records that are not stored, and the ids differ on each call.
        // The paths with admin_, letter_ and event_ name stored rows, so there a body that slipped
        // through could change something.
        return {
            {"POST", "/api/v1/auth/login"},
            {"PUT", "/api/v1/users/profile"},
            {"PUT", "/api/v1/users/" + admin_.id + "/password"},
            {"POST", "/api/v1/rbac/permissions"},
            {"PUT", "/api/v1/rbac/permissions/" + NewId()},
            {"POST", "/api/v1/rbac/roles"},
            {"PUT", "/api/v1/rbac/roles/" + NewId()},
            {"POST", "/api/v1/master/labels"},
            {"PUT", "/api/v1/master/labels/" + NewId()},
            {"POST", "/api/v1/master/priorities"},
            {"POST", "/api/v1/master/institutions"},
            {"POST", "/api/v1/master/disposition-actions"},
            {"POST", "/api/v1/letters/incoming"},
            {"PUT", "/api/v1/letters/incoming/" + letter_},
            {"POST", "/api/v1/letters/dispositions/" + letter_},
            {"POST", "/api/v1/letters/discussions/" + letter_},
            {"PUT", "/api/v1/letters/discussions/" + letter_ + "/" + NewId()},
            {"POST", "/api/v1/disposition-routes"},
            {"PUT", "/api/v1/disposition-routes/" + NewId()},
            {"POST", "/api/v1/vote-events"},
            {"PUT", "/api/v1/vote-events/" + event_},
            {"POST", "/api/v1/candidates"},
            {"POST", "/api/v1/votes"},
        };
    }

    CreatedUser admin_;
    std::string token_;
    std::optional<HttpClient> http_;
    std::string letter_, event_;
    // The digest of each table as it was at the end of SetUp; empty while the set-up is not
    // complete.
    std::map<std::string, std::string> before_;
};

TEST_F(SystemHostileInputTest, BodiesThatAreNotJsonRecordsAreRefusedEverywhere) {
    // Many of the bodies carry both "subject" and "name", so the bad value sits in a field that
    // some of the routes would read. The UTF-8 cases differ in kind: bytes that never occur, an
    // overlong form of '/', the encoded surrogate U+D800, and a three-byte sequence cut after two.
    // The literal with the control character is split because "\x01b" would be read as a single
    // escape.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"empty", ""},
        {"unterminated object", "{"},
        {"missing value", R"({"subject":})"},
        {"unterminated array", "[1,2"},
        {"bare word", "nul"},
        {"trailing comma", R"({"subject":"x",})"},
        {"two documents", R"({"subject":"x"}{"subject":"y"})"},
        {"array", "[]"},
        {"number", "123"},
        {"text", R"("subject")"},
        {"arrays 10000 deep", Nested("[", "]", 10000)},
        {"objects 10000 deep", Repeat(R"({"a":)", 10000) + "1" + Repeat("}", 10000)},
        {"deep inside a record", R"({"subject":"x","name":"x","attachments":)" + Nested("[", "]", 10000) + "}"},
        {"invalid UTF-8", "{\"subject\":\"\xff\xfe\",\"name\":\"\xff\xfe\"}"},
        {"overlong UTF-8", "{\"subject\":\"\xc0\xaf\",\"name\":\"\xc0\xaf\"}"},
        {"UTF-8 surrogate", "{\"subject\":\"\xed\xa0\x80\",\"name\":\"\xed\xa0\x80\"}"},
        {"truncated UTF-8", "{\"subject\":\"\xe2\x82\",\"name\":\"\xe2\x82\"}"},
        {"invalid UTF-8 in a key", "{\"\xff\":1}"},
        {"control character",
         "{\"subject\":\"a\x01"
         "b\"}"},
        {"number out of range", R"({"subject":"x","name":"x","level":1e999})"},
    };
    // Every route gets every body: 23 routes times 20 bodies make 460 requests on one client. The
    // trace names the pair, since the assertion alone would not tell which one failed.
    for (const auto& [method, path] : BodyRoutes()) {
        for (const auto& [name, body] : bodies) {
            SCOPED_TRACE(method + " " + path + ": " + name);
            EXPECT_TRUE(Refused(http().Request(method, path, body, {{"Content-Type", "application/json"}})));
        }
    }
}

TEST_F(SystemHostileInputTest, HugeStringsNulBytesAndHostileHeadersAreRefused) {
    // Exactly 1 MiB before any JSON is put around it, so a body that holds it is larger than 1
    // MiB. Refused accepts the frame's plain text as well as the service's JSON, so these cases do
    // not fix which of the two turns the request down.
    const std::string huge(kMiB, 'a');
    struct Case {
        std::string name, method, path, body;
        Headers headers;
    };
    // The NUL and surrogate cases stand in raw strings, so the server receives the six characters
    // of the escape and not the byte itself. PostgreSQL text cannot hold a NUL, so such a subject
    // must be stopped before it is stored.
    const std::vector<Case> cases = {
        {"1 MiB subject beside a bad date", "POST", "/api/v1/letters/incoming",
         json::serialize(json::object{{"subject", huge}, {"received_date", 5}})},
        {"1 MiB key", "POST", "/api/v1/letters/incoming", R"({")" + huge + R"(":1,"received_date":"yesterday"})"},
        {"1 MiB number", "POST", "/api/v1/votes", R"({"vote_event_id":)" + std::string(kMiB, '7') + "}"},
        {"1 MiB e-mail address", "POST", "/api/v1/auth/login",
         json::serialize(json::object{{"email", huge}, {"password", "x"}})},
        {"1 MiB password", "PUT", "/api/v1/users/" + admin_.id + "/password",
         json::serialize(json::object{{"old_password", huge}, {"new_password", huge}})},
        {"1 MiB identifier", "GET", "/api/v1/letters/incoming/" + huge, ""},
        {"1 MiB identifier to remove", "DELETE", "/api/v1/vote-events/" + huge, ""},
        {"NUL byte in a registration", "POST", "/api/v1/letters/incoming", R"({"subject":"a\u0000b"})"},
        {"NUL byte in an update", "PUT", "/api/v1/letters/incoming/" + letter_, R"({"subject":"a\u0000b"})"},
        {"NUL byte in a label", "POST", "/api/v1/master/labels", R"({"name":"a\u0000b","color":"red"})"},
        {"lone surrogate escape", "POST", "/api/v1/letters/incoming", R"({"subject":"\ud800"})"},
        {"token of SQL", "GET", "/api/v1/letters/incoming", "", {{"Authorization", "Bearer ' OR '1'='1"}}},
        {"half a megabyte token",
         "GET",
         "/api/v1/letters/incoming",
         "",
         {{"Authorization", "Bearer " + std::string(kMiB / 2, 'x')}}},
        {"5000 headers before a bad body", "POST", "/api/v1/letters/incoming", "{",
         [] {
             // The headers themselves are harmless and the lone "{" is what makes the request bad,
             // so a refusal is due whether or not this many headers are accepted.
             Headers h;
             for (int i = 0; i < 5000; ++i) h.emplace_back(fmt::format("X-Flood-{}", i), "v");
             return h;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headers headers = c.headers;
        // Only requests with a body declare a JSON content type; it is added to a copy because the
        // cases are const.
        if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
        HttpResponse r = http().Request(c.method, c.path, c.body, headers);
        EXPECT_TRUE(Refused(r));
    }

    // Past the header limit the frame refuses, or closes the connection on the client that keeps sending.
    const std::vector<std::pair<std::string, std::string>> oversized = {
        {"header flood", BuildRequest("GET", "/api/v1/letters/incoming", "",
                                      [] {
                                          // The values alone come to 40000 * 32 = 1280000 bytes,
                                          // spread over many small headers, while the next case
                                          // puts 2 MiB into a single one.
                                          Headers h;
                                          for (int i = 0; i < 40000; ++i)
                                              h.emplace_back(fmt::format("X-Flood-{}", i), std::string(32, 'v'));
                                          return h;
                                      }())},
        {"2 MiB header", BuildRequest("GET", "/health", "", {{"X-Big", std::string(2 * kMiB, 'v')}})},
        {"2 MiB target", BuildRequest("GET", "/api/v1/letters/incoming?q=" + std::string(2 * kMiB, 'q'), "", {})},
    };
    for (const auto& [name, bytes] : oversized) {
        SCOPED_TRACE(name);
        // No answer is also a valid outcome: when the server closes while bytes are still
        // arriving, the reset can discard the refusal before it is read. An answer that does
        // arrive must have a known shape.
        auto answer = Exchange(server().port(), bytes);
        if (answer) {
            EXPECT_TRUE(Refused(*answer));
        }
    }
}

TEST_F(SystemHostileInputTest, BrokenFramingIsRefused) {
    const std::string body = R"({"subject":"framing"})";
    // Each would register a letter if the frame read it as a request.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"length not a number", Registration("Content-Length: abc\r\n", body)},
        {"negative length", Registration("Content-Length: -1\r\n", body)},
        {"length past 64 bits", Registration("Content-Length: 99999999999999999999\r\n", body)},
        {"length list", Registration(fmt::format("Content-Length: {0}, {0}\r\n", body.size()), body)},
        {"two lengths",
         Registration(fmt::format("Content-Length: {}\r\nContent-Length: {}\r\n", body.size(), body.size() + 1), body)},
        {"length and chunked",
         Registration(fmt::format("Content-Length: {}\r\nTransfer-Encoding: chunked\r\n", body.size()),
                      fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body))},
        {"bad chunk size", Registration("Transfer-Encoding: chunked\r\n", "zz\r\n" + body + "\r\n0\r\n\r\n")},
        {"length of a gigabyte", Registration("Content-Length: 1073741824\r\n", body)},
        {"length short of the body", Registration("Content-Length: 5\r\n", body)},
        {"space before the colon", Registration(fmt::format("Content-Length : {}\r\n", body.size()), body)},
        {"garbage request line", "GARBAGE\r\n\r\n"},
        {"NUL in the target", "GET /api/v1/letters/incoming\0x HTTP/1.1\r\nHost: a\r\n\r\n"s},
    };
    for (const auto& [name, bytes] : refused) {
        SCOPED_TRACE(name);
        auto answer = Exchange(server().port(), bytes);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_TRUE(Refused(*answer));
    }
    // A body that never comes in full: the connection ends without a letter.
    for (const std::string length : {"1000", "100000000"}) {
        SCOPED_TRACE("length " + length + ", then the client stops sending");
        auto answer = Exchange(server().port(), Registration("Content-Length: " + length + "\r\n", body), true);
        if (answer) {
            EXPECT_TRUE(Refused(*answer));
        }
    }
}

TEST_F(SystemHostileInputTest, LenientFramingIsRefusedWithItsStatus) {
    const std::string body = R"({"subject":"framing"})";  // 0x15 bytes
    const std::string chunked = "Transfer-Encoding: chunked\r\n";
    struct Case {
        std::string name, bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"bare LF line ends", "GET /health HTTP/1.1\nHost: a\nConnection: close\n\n", 400},
        {"bare LF in the header", "GET /health HTTP/1.1\r\nHost: a\nX-A: b\r\nConnection: close\r\n\r\n", 400},
        {"folded header line", "GET /health HTTP/1.1\r\nHost: a\r\nX-A: b\r\n c\r\nConnection: close\r\n\r\n", 400},
        {"folded length", Registration("Content-Length:\r\n 21\r\n", body), 400},
        {"chunk data without its CRLF", Registration(chunked, "15\r\n" + body + "XX0\r\n\r\n"), 400},
        {"LF inside a chunk extension", Registration(chunked, "15;a=\nb\r\n" + body + "\r\n0\r\n\r\n"), 400},
        {"gzip then chunked", Registration("Transfer-Encoding: gzip, chunked\r\n", "15\r\n" + body + "\r\n0\r\n\r\n"),
         501},
        {"gzip alone", Registration("Transfer-Encoding: gzip\r\n", body), 501},
        {"chunked twice", Registration("Transfer-Encoding: chunked, chunked\r\n", "15\r\n" + body + "\r\n0\r\n\r\n"),
         400},
        {"two equal lengths", Registration("Content-Length: 21\r\nContent-Length: 21\r\n", body), 400},
        {"header section over the limit",
         BuildRequest("GET", "/health", "",
                      [] {
                          Headers h;
                          for (int i = 0; i < 12000; ++i)
                              h.emplace_back(fmt::format("X-Flood-{}", i), std::string(100, 'v'));
                          return h;
                      }()),
         431},
        {"one header over 64 KiB", BuildRequest("GET", "/health", "", {{"X-Big", std::string(100000, 'v')}}), 431},
        {"HTTP/2.0 request line", "GET /health HTTP/2.0\r\nHost: a\r\n\r\n", 505},
        {"HTTP/1.1 without Host", "GET /health HTTP/1.1\r\nConnection: close\r\n\r\n", 400},
        {"two Host fields", "GET /health HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400},
        {"HTTP/1.0 with two Host fields", "GET /health HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = Exchange(server().port(), c.bytes);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->status, c.status) << answer->Describe();
        EXPECT_TRUE(Refused(*answer));
    }
}

TEST_F(SystemHostileInputTest, RedirectsRepeatThePathAsSentAndInjectNothing) {
    const std::string injected = "x%0d%0aSet-Cookie:%20session=attacker%0d%0aX-Injected:%201";
    struct Case {
        std::string name, method, target, location;
    };
    const std::vector<Case> cases = {
        {"headers in a parameter", "GET", "/api/v1/letters/incoming/" + injected + "/",
         "/api/v1/letters/incoming/" + injected},
        {"a second answer in a two-parameter route", "PUT",
         "/api/v1/letters/discussions/a%0d%0aContent-Length:%200%0d%0a%0d%0aHTTP/"
         "1.1%20200%20OK%0d%0aX-Injected:%201%0d%0a/",
         "/api/v1/letters/discussions/a%0d%0aContent-Length:%200%0d%0a%0d%0aHTTP/"
         "1.1%20200%20OK%0d%0aX-Injected:%201%0d%0a"},
        {"markup in the query", "GET", "/health/?q=\"><script>alert(1)</script>",
         "/health?q=\"><script>alert(1)</script>"},
        {"NUL escaped", "GET", "/api/v1/vote-events/%00/", "/api/v1/vote-events/%00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = fmt::format(
            "{} {} HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", c.method, c.target);
        auto answer = Exchange(server().port(), bytes);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->status, c.method == "GET" ? 301 : 307) << answer->Describe();
        EXPECT_EQ(answer->Header("Location").value_or(""), c.location);
        EXPECT_FALSE(answer->HasHeader("Set-Cookie"));
        EXPECT_FALSE(answer->HasHeader("X-Injected"));
        EXPECT_EQ(answer->body.find("<script>"), std::string::npos) << answer->body;
        EXPECT_EQ(answer->body.find("HTTP/1.1"), std::string::npos) << "a second answer: " << answer->body;
    }
}

TEST_F(SystemHostileInputTest, AnEncodedSlashIsNoSeparator) {
    // If %2F were decoded before the path is split, these would reach existing routes. The frame's
    // own 404 shows that none of them matched a route.
    for (const std::string target : {"/api/v1%2Frbac%2Froles", "/api/v1/rbac%2froles", "/api%2Fv1/users"}) {
        SCOPED_TRACE(target);
        HttpResponse r = http().Get(target);
        EXPECT_EQ(r.status, 404) << r.Describe();
        EXPECT_TRUE(FrameRefusal(r));
    }
    // A decoded segment still matches, and an encoded slash stays inside a parameter.
    EXPECT_EQ(http().Get("/api/v1/rbac/%72oles").status, 200);
    HttpResponse in_parameter = http().Get("/api/v1/letters/incoming/a%2Fb");
    // The JSON error shows that the request reached the letter route with "a/b" as its identifier;
    // a path with one more segment would have ended in the frame's plain 404.
    EXPECT_TRUE(JsonShape(in_parameter, false)) << in_parameter.Describe();
}

TEST_F(SystemHostileInputTest, BodiesOverTheRouteLimitAreRefusedBeforeTheyArrive) {
    const auto header = [&](std::string_view method, std::string_view path, std::string_view framing, bool with_token) {
        return fmt::format("{} {} HTTP/1.1\r\nHost: a\r\nContent-Type: application/json\r\n{}{}\r\n", method, path,
                           with_token ? "Authorization: Bearer " + token_ + "\r\n" : "", framing);
    };
    const std::string over_json = fmt::format("Content-Length: {}\r\n", kMiB + 1);
    struct Case {
        std::string name, bytes;
        bool half_close;  // the client sends no more than the bytes
    };
    const std::vector<Case> cases = {
        {"declared, no token", header("POST", "/api/v1/auth/login", over_json, false), true},
        {"declared, with a token", header("PUT", "/api/v1/users/profile", over_json, true), true},
        {"a 2 MiB array to sign in",
         [&] {
             const std::string array = "[" + Repeat("0,", kMiB - 1) + "0]";
             return header("POST", "/api/v1/auth/login", fmt::format("Content-Length: {}\r\n", array.size()), false) +
                    array;
         }(),
         false},
        {"chunks past the limit",
         header("POST", "/api/v1/auth/login", "Transfer-Encoding: chunked\r\n", false) +
             Repeat(fmt::format("{:x}\r\n{}\r\n", 64u << 10, std::string(64u << 10, ' ')), 17) + "0\r\n\r\n",
         false},
        {"an avatar past its file limit and the form",
         header("POST", "/api/v1/users/profile/avatar", fmt::format("Content-Length: {}\r\n", 12 * kMiB), true), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = Exchange(server().port(), c.bytes, c.half_close);
        ASSERT_TRUE(answer.has_value()) << "no answer";
        EXPECT_EQ(answer->status, 413) << answer->Describe();
        // The route's own error body: an upload's file is too large, any other body is.
        ASSERT_TRUE(JsonShape(*answer, false)) << answer->Describe();
        const bool upload = c.name.starts_with("an avatar");
        EXPECT_EQ(answer->Json().at("error"), upload ? "file too large" : "request body too large");
        EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
    }
}

// A client that pipelines requests for large answers and never reads them loses its connection once an
// answer has waited out the write time-out; before, it kept the connection and its answers for good.
TEST_F(SystemHostileInputTest, AClientThatNeverReadsIsDisconnected) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // A small receive buffer fills quickly, so the server's writes stall early. It is set before
    // connecting because the TCP window is negotiated from it.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // A blocked send returns after one second, which lets the loop look at its deadline even while
    // the server accepts nothing.
    timeval second{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &second, sizeof second);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server().port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Each answer is a redirect that repeats the 60 KB path twice.
    const std::string request =
        "GET /api/v1/letters/incoming/" + std::string(60000, 'a') + "/ HTTP/1.1\r\nHost: a\r\n\r\n";
    bool closed = false;
    // The loop ends when the connection is found closed or after 60 s, so the server's write
    // time-out has to pass within that span for the test to succeed.
    for (const auto deadline = std::chrono::steady_clock::now() + 60s;
         !closed && std::chrono::steady_clock::now() < deadline;) {
        const ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        // A full buffer, seen as EAGAIN or EWOULDBLOCK after the send time-out, and an interrupted
        // call mean that the connection is still there. Any other error, such as a reset or a
        // broken pipe, means that the server has dropped it.
        closed = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
    ::close(fd);
    EXPECT_TRUE(closed) << "the server still holds the connection of a client that does not read";
}

TEST_F(SystemHostileInputTest, InvalidPercentEncodingInPathsAndQueriesIsRefusedOrReadLiterally) {
    // Not all of these are bad escapes: "%25zz" is valid and decodes to the text "%zz", and
    // "..%2f..%2fusers" decodes to a path that climbs. None of them is the id of a stored record,
    // so refusal is right whether the escape or the decoded text is turned down.
    const std::vector<std::string> ids = {
        "%zz", "%", "%4", "%G1", "%00", "%c0%af", "%ff%fe", "..%2f..%2fusers", "x'%20OR%20'1'='1", "%25zz"};
    for (const auto& id : ids) {
        for (const std::string base : {"/api/v1/letters/incoming/", "/api/v1/vote-events/", "/api/v1/master/labels/",
                                       "/api/v1/rbac/roles/", "/api/v1/disposition-routes/"}) {
            for (const std::string method : {"GET", "DELETE", "PUT"}) {
                SCOPED_TRACE(method + " " + base + id);
                // The body holds a title as well as a subject and a name, so that it is a proper
                // JSON record and the identifier is left as the thing to refuse.
                const std::string body = method == "PUT" ? R"({"subject":"x","name":"x","title":"x"})" : "";
                EXPECT_TRUE(Refused(http().Request(method, base + id, body)));
            }
        }
    }
    // Here the broken escape is in the fixed part of the path and not in a parameter.
    EXPECT_TRUE(Refused(http().Get("/api%zz/v1/letters/incoming")));

    const std::vector<std::string> queries = {"q=%zz",    "q=%",   "status=%G1",        "page=%", "limit=%4", "q=%00",
                                              "q=%ff%fe", "%zz=1", "q=%c0%af&status=%", "q=a%2",  "q=%%%%",   "=&&&=="};
    // Twelve queries on four lists make 48 reads. Unlike a bad path, a bad query may be read
    // literally and succeed, hence Answered and not Refused.
    for (const auto& query : queries) {
        for (const std::string path :
             {"/api/v1/letters/incoming", "/api/v1/users", "/api/v1/users/mention", "/api/v1/vote-events"}) {
            SCOPED_TRACE(path + "?" + query);
            EXPECT_TRUE(Answered(http().Get(path + "?" + query)));
        }
    }
}

TEST_F(SystemHostileInputTest, SqlMetacharactersInSearchParametersAreOnlyText) {
    // None holds a LIKE wildcard, so as text none matches a stored row.
    const std::vector<std::string> payloads = {
        "'",
        "''",
        "' OR '1'='1",
        "' OR 1=1 --",
        "Lab' OR 'x'='x",
        "1; DROP TABLE users; --",
        "'; DELETE FROM letters_incoming; --",
        "') OR ('1'='1",
        "1) OR (1=1",
        "' UNION SELECT password FROM users --",
        "\\",
        "\\'",
        "\"",
        "$1",
        "$$ OR $$1$$=$$1",
        "::text",
        "E'\\x27'",
        "/* */",
        "1e309",
        "-1",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "0x10",
        "NULL",
        "true OR 1=1",
        "new' OR status <> '",
    };
    struct Param {
        std::string path, name;
        bool text;  // a text filter: nothing may match
    };
    // Filters marked text must find nothing. Numbers, page positions and flags may fall back to a
    // default and return rows, so for them only the shape of the answer is checked.
    const std::vector<Param> params = {
        {"/api/v1/letters/incoming", "q", true},
        {"/api/v1/letters/incoming", "status", true},
        {"/api/v1/letters/incoming", "page", false},
        {"/api/v1/letters/incoming", "limit", false},
        {"/api/v1/users", "search", true},
        {"/api/v1/users", "role", true},
        {"/api/v1/users", "role_code", true},
        {"/api/v1/users", "is_active", false},
        {"/api/v1/users", "page", false},
        {"/api/v1/users", "limit", false},
        {"/api/v1/users/mention", "search", true},
        {"/api/v1/users/mention", "limit", false},
        {"/api/v1/vote-events", "page", false},
        {"/api/v1/vote-events", "limit", false},
    };
    for (const auto& p : params) {
        for (const auto& payload : payloads) {
            SCOPED_TRACE(p.path + " " + p.name + "=" + payload);
            // Encoding makes the payload arrive as one value; without it the '=' and spaces in "'
            // OR '1'='1" could bend the request itself.
            HttpResponse r = http().Get(p.path + "?" + p.name + "=" + PercentEncode(payload));
            ASSERT_TRUE(Answered(r));
            // Answered lets a 5xx through as a refusal, so text filters get the stricter check
            // below: a statement broken by a quote would show up as a server error.
            if (!p.text) continue;
            // Text is bound as a parameter: it cannot break the statement, and it matches as text (or a
            // validator refuses it).
            ASSERT_LT(r.status, 500) << r.Describe();
            // A validator's 4xx ends the case here, since there is no list to count.
            if (r.status != 200) continue;
            const json::value body = r.Json();
            // The lists come either inside the envelope's data or as a bare record, so the object
            // that holds the counts has to be picked first.
            const json::object& data =
                body.as_object().contains("data") ? body.at("data").as_object() : body.as_object();
            // Paged lists report total_count, which covers all pages; the others report only
            // count. Either must be 0: if "Lab' OR 'x'='x" acted as SQL, its condition would be
            // true for every row and the count would rise above zero.
            if (data.contains("pagination")) {
                EXPECT_EQ(data.at("pagination").at("total_count"), 0) << r.body.substr(0, 500);
            } else {
                EXPECT_EQ(data.at("count"), 0) << r.body.substr(0, 500);
            }
        }
    }
    // A 1 MiB search text is only text too.
    for (const std::string target :
         {"/api/v1/letters/incoming?q=", "/api/v1/users?search=", "/api/v1/users/mention?search="}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(Answered(http().Get(target + std::string(kMiB / 2, 'z'))));
    }
}

}  // namespace
}  // namespace kelvora::itest
