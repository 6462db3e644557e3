#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "integration/support/http_client.hpp"

// The answer shapes the route tests compare with, written once: the failure envelopes of the handler
// families and the member lists of object answers.
namespace kelvora::itest {

namespace json = boost::json;

inline std::string Str(const json::value& v) { return std::string(v.as_string()); }

// Member names of an object answer, in the order the answer carries them.
inline std::vector<std::string> Keys(const json::object& o) {
    std::vector<std::string> keys;
    for (const auto& kv : o) keys.emplace_back(kv.key());
    return keys;
}
inline std::vector<std::string> Keys(const json::value& v) { return Keys(v.as_object()); }

// The CORS headers every answer carries.
inline const Headers kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers",
     "Content-Type, Content-Length, Accept-Encoding, X-CSRF-Token, Authorization, accept, origin, Cache-Control, "
     "X-Requested-With, X-Correlation-ID"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT, DELETE, PATCH"},
    {"Access-Control-Expose-Headers", "X-Correlation-ID, Retry-After, Location"},
    {"Access-Control-Max-Age", "86400"},
};

// The plain failure envelope: {"error": text, "message": "", "code": code}.
inline json::object ErrorBody(std::string_view text, int code) {
    return json::object{{"error", text}, {"message", ""}, {"code", code}};
}
// The same envelope as the exact bytes of the answer.
inline std::string PlainError(std::string_view text, int code) {
    return R"({"error":")" + std::string(text) + R"(","message":"","code":)" + std::to_string(code) + "}";
}

// The sign-in handler's failure answer and the guard's, as exact bytes.
inline std::string AuthError(std::string_view message, int code) {
    return R"({"error":"error","message":")" + std::string(message) + R"(","code":)" + std::to_string(code) + "}";
}
inline std::string GuardError(std::string_view message, int code) {
    return R"({"error":"auth_error","message":")" + std::string(message) +
           R"(","details":{"entity":"auth_handler"},"code":)" + std::to_string(code) + "}";
}

// One refused request of a route table and the plain failure envelope it gets.
struct RefusalCase {
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string error;
};

// Sends the rows in order and checks each answer; the first wrong status ends the table.
inline void ExpectRefusals(HttpClient& http, const std::vector<RefusalCase>& cases) {
    for (const auto& tc : cases) {
        SCOPED_TRACE(std::string(tc.method) + " " + tc.target + " " + tc.body);
        auto r = http.Request(tc.method, tc.target, tc.body);
        ASSERT_EQ(r.status, tc.status) << r.Describe();
        EXPECT_EQ(r.Json(), ErrorBody(tc.error, tc.status));
    }
}

inline json::object LoginBody(std::string_view email, std::string_view password) {
    return json::object{{"email", email}, {"password", password}};
}

}  // namespace kelvora::itest
