// The request frame without I/O: the dispatcher's routing, the answer envelopes, and the JSON, time, UUID
// and query codecs they rest on.

#include <gtest/gtest.h>

#include "internal/contract/response.hpp"
#include "internal/http/response.hpp"
#include "internal/router/router.hpp"
#include "internal/util/json.hpp"
#include "internal/util/time.hpp"
#include "internal/util/url.hpp"
#include "internal/util/uuid.hpp"

using namespace kelvora;

namespace {

// Each handler only appends its name to trace, which the closures hold as a bare pointer, so the
// vector must outlive the dispatcher and any plan resolved from it. The :id route is added before
// the literal department route on purpose: a dispatcher that took the first match in order of
// registration would answer "get-id" for both.
Dispatcher MakeDispatcher(std::vector<std::string>* trace) {
    Dispatcher dispatcher({});
    auto mark = [trace](std::string name) { return [trace, name](HttpContext&) { trace->push_back(name); }; };
    dispatcher.Add("GET", "/api/v1/disposition-routes/:id", {}, mark("get-id"));
    dispatcher.Add("GET", "/api/v1/disposition-routes/department", {}, mark("department"));
    dispatcher.Add("PUT", "/api/v1/disposition-routes/:id/active", {}, mark("active"));
    dispatcher.Add("GET", "/api/v1/users", {}, mark("users"));
    dispatcher.Add("POST", "/api/v1/votes", {}, mark("votes"));
    dispatcher.SetNotFound(mark("404"));
    return dispatcher;
}

// Reduces one request to a single string: "301 /path" style text for a redirect, otherwise the
// last name a handler left in trace. Clearing trace first keeps a name from an earlier call out of
// the answer. On a redirect param is left untouched, because the return comes before it is
// written.
std::string Route(const Dispatcher& dispatcher, std::string method, std::string path, std::vector<std::string>& trace,
                  std::string* param = nullptr) {
    trace.clear();
    // Resolve only plans; no handler runs until Next is called on a context that carries the
    // plan's chain.
    RoutePlan plan = dispatcher.Resolve(method, path);
    if (plan.redirect_path) return std::to_string(plan.redirect_status) + " " + *plan.redirect_path;
    HttpContext c(HttpRequest{.method = method, .path = path, .raw_path = path}, Context());
    c.SetParams(plan.params);
    c.SetChain(plan.chain);
    c.Next();
    if (param) *param = std::string(c.Param("id"));
    return trace.empty() ? "" : trace.back();
}

}  // namespace

TEST(Routing, MatchesRedirectsAndRefuses) {
    std::vector<std::string> trace;
    Dispatcher dispatcher = MakeDispatcher(&trace);
    // A trailing slash redirects only when the path without it has a route for that method: 301
    // for GET, 307 for POST, since 307 obliges the client to repeat the method and body. The bare
    // "/api/v1/disposition-routes/" gets 404, as an empty segment is no :id and nothing is
    // registered without the slash. Redirect targets keep their escapes as received, so %0d%0a
    // stays encoded.
    struct Case {
        std::string method, path, want;
    } cases[] = {
        {"GET", "/api/v1/disposition-routes/department", "department"},
        {"GET", "/api/v1/disposition-routes/abc", "get-id"},
        {"PUT", "/api/v1/disposition-routes/abc/active", "active"},
        {"GET", "/api/v1/users/", "301 /api/v1/users"},
        {"POST", "/api/v1/votes/", "307 /api/v1/votes"},
        {"GET", "/api/v1/disposition-routes/abc/", "301 /api/v1/disposition-routes/abc"},
        {"POST", "/api/v1/users", "404"},  // a known path with the wrong method
        {"GET", "/api/v1/disposition-routes/", "404"},
        {"GET", "/api/v1//users", "404"},
        {"GET", "/nowhere", "404"},
        {"OPTIONS", "/api/v1/users", "404"},
        // Raw segments, each decoded after splitting: an encoded slash separates nothing.
        {"GET", "/api/v1%2Fusers", "404"},
        {"GET", "/api%2Fv1/users", "404"},
        {"GET", "/api/v1/%75sers", "users"},
        {"GET", "/api/v1/disposition-routes/a%2Fb", "get-id"},
        {"GET", "/api/v1/disposition-routes/%zz", "404"},
        {"GET", "/api/v1/disposition-routes/a%0d%0aX:%201/", "301 /api/v1/disposition-routes/a%0d%0aX:%201"},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(Route(dispatcher, tc.method, tc.path, trace), tc.want) << tc.method << " " << tc.path;
    }
    std::string id;
    // The parameter reaches the handler decoded: a%2Fb is matched as one segment and only then
    // becomes "a/b".
    Route(dispatcher, "GET", "/api/v1/disposition-routes/xyz", trace, &id);
    EXPECT_EQ(id, "xyz");
    Route(dispatcher, "GET", "/api/v1/disposition-routes/a%2Fb", trace, &id);
    EXPECT_EQ(id, "a/b");
}

// Guards run ahead of the handler in the same chain, and Abort keeps Next from going on to what
// follows. Comparing the whole trace proves both that the guard ran and that the handler did not.
TEST(Routing, GuardStopsTheChain) {
    std::vector<std::string> trace;
    Dispatcher dispatcher({});
    dispatcher.Add("GET", "/x", {[&](HttpContext& c) {
                       trace.push_back("guard");
                       c.Abort();
                   }},
                   [&](HttpContext&) { trace.push_back("handler"); });
    RoutePlan plan = dispatcher.Resolve("GET", "/x");
    HttpContext c(HttpRequest{.method = "GET", .path = "/x", .raw_path = "/x"}, Context());
    c.SetChain(plan.chain);
    c.Next();
    EXPECT_EQ(trace, std::vector<std::string>{"guard"});
}

// Pins the exact text clients receive, including which keys disappear. A success envelope writes
// data and errors even when null, while an error body drops details when empty and a plain success
// drops its absent second field. Detail keys come out sorted: z is given first, entity is written
// first.
TEST(Responses, EnvelopesAndBodies) {
    EXPECT_EQ(EncodeJson(SuccessEnvelope(nullptr).ToJson()), R"({"success":true,"data":null,"errors":null})");
    EXPECT_EQ(EncodeJson(ErrorResponse{"invalid body", "", {}, 400}.ToJson()),
              R"({"error":"invalid body","message":"","code":400})");
    EXPECT_EQ(EncodeJson(ErrorResponse{"auth_error", "x", {{"z", 1}, {"entity", "auth_handler"}}, 401}.ToJson()),
              R"({"error":"auth_error","message":"x","details":{"entity":"auth_handler","z":1},"code":401})");
    EXPECT_EQ(EncodeJson(SuccessResponse{"deleted", std::nullopt}.ToJson()), R"({"message":"deleted"})");
    EXPECT_EQ(EncodeJson(json::value("<b>&")), R"("\u003cb\u003e\u0026")");
    EXPECT_EQ(NewResponseError("303", "user", "bad").Message(), "303: user: bad");
}

// AppendTo and ToJson are two separate ways to the same bytes, so a change to one has to be made
// in the other. The starting "prefix" shows that AppendTo adds to the buffer without clearing it.
// The cases cover null data, nested and empty containers, errors with empty parts, and an error
// list that is present but empty.
TEST(Responses, EnvelopeWrittenInPlaceMatchesItsTree) {
    const Response cases[] = {
        SuccessEnvelope(nullptr),
        SuccessEnvelope(json::object{{"name", "<b>&"}, {"items", json::array{1, "x", json::object{}}}}),
        BuildErrorResponse({NewResponseError("303", "user", "a > b"), NewResponseError("404", "", "")}),
        Response{false, "kept", std::vector<ResponseError>{}},
    };
    for (const auto& r : cases) {
        std::string out = "prefix";
        r.AppendTo(out);
        EXPECT_EQ(out, "prefix" + EncodeJson(r.ToJson()));
    }
}

// Only the first error decides the status: 404 followed by 303 answers 404, not 400. A code
// without a mapping, such as 777, falls back to 500.
TEST(Responses, HandleResponseStatusFromFirstCode) {
    struct Case {
        Response response;
        int status;
    } cases[] = {
        {SuccessEnvelope(1), 200},
        {BuildErrorResponse({NewResponseError("303", "", "x")}), 400},
        {BuildErrorResponse({NewResponseError("404", "", "x"), NewResponseError("303", "", "y")}), 404},
        {BuildErrorResponse({NewResponseError("777", "", "x")}), 500},
    };
    for (const auto& tc : cases) {
        HttpContext c(HttpRequest{}, Context());
        HandleResponse(c, tc.response);
        EXPECT_EQ(c.StatusCode(), tc.status);
    }
}

// Pages are rounded up, so 21 rows at 10 a page need 3, and an empty result still counts as one
// page. Page 0 becomes 1 and a negative limit becomes 10.
TEST(Responses, Pagination) {
    struct Case {
        std::int64_t total, limit, pages;
    } cases[] = {{0, 10, 1}, {21, 10, 3}, {20, 10, 2}, {1, 100, 1}};
    for (const auto& tc : cases) EXPECT_EQ(PaginationResponse::Make(tc.total, 1, tc.limit).TotalPages, tc.pages);
    EXPECT_EQ(NormalizePage(0), 1);
    EXPECT_EQ(NormalizeLimit(-5), 10);
}

TEST(Json, DecodingRules) {
    struct Req {
        std::string name;
        std::optional<std::string> color;
        std::int64_t level = 7;
        // Binds each JSON key to a member. The body below shows the rules: "Name" fills name
        // despite its case, null leaves the optional unset, an unknown key is ignored, and a
        // missing level keeps its initial 7.
        void Decode(JsonFields& f) { f.Str("name", name).Str("color", color).Int("level", level); }
    };
    auto r = DecodeJsonBody<Req>(R"({"Name":"a","color":null,"extra":[1]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->name, "a");
    EXPECT_FALSE(r->color);
    EXPECT_EQ(r->level, 7);
    // A body of null is accepted, whereas an empty body, below, is not.
    EXPECT_TRUE(DecodeJsonBody<Req>("null"));
    // Nothing is coerced: "3" and 1.5 are both refused for an integer, and 5 for a string.
    for (const char* bad : {"", "[]", "{", R"({"level":"3"})", R"({"level":1.5})", R"({"name":5})"}) {
        EXPECT_FALSE(DecodeJsonBody<Req>(bad)) << bad;
    }
    // Two thousand opening brackets must come back as a refusal; a parser recursing once per level
    // without a bound could run out of stack.
    std::string deep(2000, '[');
    EXPECT_FALSE(ParseJson(deep));
    // Beyond the range of a double: would be written back as "Infinity".
    for (const char* bad : {"1e400", R"({"a":[-1e999]})", R"([1, {"b": 2e308}])"}) EXPECT_FALSE(ParseJson(bad)) << bad;
    // The largest finite double still parses, and 1e-400, too small for a double, is accepted:
    // only overflow is refused.
    EXPECT_TRUE(ParseJson("[1.7976931348623157e308, 1e-400]"));
}

TEST(Time, FormatsAndParses) {
    EXPECT_EQ(FormatRfc3339(kZeroTime), "0001-01-01T00:00:00Z");
    auto t = ParseRfc3339("2026-01-02T03:04:05.120+07:00");
    ASSERT_TRUE(t);
    // 03:04:05 at +07:00 is 20:04:05 UTC on the day before, and the fraction .120 loses its
    // trailing zero.
    EXPECT_EQ(FormatUtc(*t), "2026-01-01T20:04:05.12Z");
    // Postgres text differs by a space for the T and an offset of hours alone; both spellings must
    // give the same instant as t.
    EXPECT_EQ(ParsePgTimestamp("2026-01-02 03:04:05.12+07"), t);
    EXPECT_EQ(ParsePgTimestamp("2026-01-01 20:04:05.12+00"), t);
    // Refused in turn: a day the month lacks, a space in place of T, a missing offset, and text
    // that is no time.
    for (const char* bad : {"2026-02-30T00:00:00Z", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "x"}) {
        EXPECT_FALSE(ParseRfc3339(bad)) << bad;
    }
}

TEST(Uuid, ParsesTheUsualForms) {
    const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
    // Braces, the urn prefix, and upper case without hyphens are accepted on input, but the text
    // written back is the lower-case hyphenated form.
    for (std::string form : {canonical, std::string("{") + canonical + "}", "urn:uuid:" + canonical,
                             std::string("6BA7B8109DAD11D180B400C04FD430C8")}) {
        auto id = ParseUuid(form);
        ASSERT_TRUE(id) << form;
        EXPECT_EQ(UuidText(*id), canonical);
    }
    // The last two have the right length and fail on one character: a g among the hex digits, and
    // an x where a hyphen belongs.
    for (const char* bad :
         {"", "abc", "6ba7b810-9dad-11d1-80b4-00c04fd430cg", "6ba7b810x9dad-11d1-80b4-00c04fd430c8"}) {
        EXPECT_FALSE(ParseUuid(bad)) << bad;
    }
    EXPECT_NE(NewUuid(), NewUuid());
    // Index 14 is the first digit of the third group (8 digits, hyphen, 4 digits, hyphen), where a
    // UUID carries its version.
    EXPECT_EQ(UuidText(NewUuid())[14], '4');
}

// The first well-formed value wins: page=1 beats page=2, but the broken q=%zz is passed over for
// q=ok. A key without "=" yields an empty string, which callers can tell from a missing key, which
// yields nothing.
TEST(Url, QueryValues) {
    EXPECT_EQ(QueryValue("q=a+b%21&page=2", "q"), "a b!");
    EXPECT_EQ(QueryValue("page=1&page=2", "page"), "1");
    EXPECT_EQ(QueryValue("q=%zz&q=ok", "q"), "ok");
    EXPECT_EQ(QueryValue("flag", "flag"), "");
    EXPECT_FALSE(QueryValue("a=1", "b"));
    EXPECT_FALSE(PercentDecode("%4", false));
}
