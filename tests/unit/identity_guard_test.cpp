/*
 * Runs requests through the guards of AuthMiddlewareImpl and checks who gets past them, what the
 * handler then finds in its context and which JSON error the others receive. GuardTest::Run puts
 * the guards and a noting handler into one chain, starts it and gives back an Outcome. The service
 * behind the guard is a fake that knows one good token, and the tests choose the user or failure
 * that goes with it. Order matters: RequirePermissions needs the list that RequireAuth stored
 * before it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/http/http_context_info.hpp"
#include "internal/middleware/auth_middleware.hpp"

namespace kelvora {
namespace {

constexpr std::string_view kGoodToken = "good.token.value";

// Accepts exactly kGoodToken; the outcome of the user look-up is set by the test.
class FakeGuardService final : public AuthGuardService {
public:
    Result<AuthenticatedUser> user = AuthenticatedUser{NewUuid(), "ana@example.com", std::nullopt, {}, std::nullopt};
    std::vector<std::string> permissions;
    std::vector<std::string> seen;

    Result<AuthenticatedUser> AuthenticateToken(const Context& /*ctx*/, std::string_view token) override {
        seen.emplace_back(token);
        if (token != kGoodToken) return Fail(Error(ErrorKind::kUnauthorized, "invalid token: signature is invalid"));
        // Tests set permissions apart from user, and this writes them in at each call, so
        // Permissions set on user itself are overwritten. A stored failure has no user to write to
        // and goes back as it is.
        if (user) user->Permissions = permissions;
        return user;
    }
};

struct Outcome {
    int status = 0;
    std::string body;
    bool handler_ran = false;
    ContextInfo info;
    std::optional<Caller> caller;  // what CallerOf gave the handler
};

// Runs guards and a handler that notes what it sees.
class GuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger::SetOutputForTesting([](std::string_view) {});
    }
    void TearDown() override { logger::SetOutputForTesting({}); }

    FakeGuardService service;
    AuthMiddlewareImpl guard{service};

    // Guards run in the given order and the handler last, so handler_ran stays false when a guard
    // stops the chain. The chain is a member and outlasts the call, but its handler refers to the
    // local out, so it must not be started again after Run returns.
    Outcome Run(std::vector<std::pair<std::string, std::string>> headers, std::vector<HttpContext::Handler> guards) {
        Outcome out;
        chain_ = std::move(guards);
        chain_.push_back([&out](HttpContext& c) {
            out.handler_ran = true;
            out.info = FromGinContext(c);
            // One star opens the result, the other follows what it holds. The caller is copied so
            // that it stays readable once the next Run replaces the context.
            if (auto caller = CallerOf(c.Ctx())) out.caller = **caller;
            c.WriteStatus(200);
        });
        // The context starts with a random department. If the guard failed to write its own, this
        // one would show through and the department checks in AttachesCallerAndPermissions would
        // fail.
        context_.emplace(
            HttpRequest{.method = "GET", .path = "/api/v1/x", .raw_path = "/api/v1/x", .headers = std::move(headers)},
            Context().With<appcontext::key>(appcontext::kDepartmentID, std::string(UuidText(NewUuid()))));
        context_->SetChain(&chain_);
        context_->Next();
        out.status = context_->StatusCode();
        out.body = context_->Response().body;
        return out;
    }

    std::vector<HttpContext::Handler> chain_;
    // Declared after chain_, so it is destroyed before the chain it points to.
    std::optional<HttpContext> context_;
};

TEST_F(GuardTest, AuthorizationHeaderVariants) {
    // The first body answers a header that doesn't have the wanted form, the second a token that
    // the service turned down. The service's own text about the signature must not show in the
    // second.
    const std::string missing =
        R"({"error":"auth_error","message":"Authorization token is required","details":{"entity":"auth_handler"},"code":401})";
    const std::string invalid =
        R"({"error":"auth_error","message":"Invalid or expired token","details":{"entity":"auth_handler"},"code":401})";
    struct Case {
        std::optional<std::string> header;
        std::string body;  // empty: admitted
    };
    const Case cases[] = {
        {std::nullopt, missing},
        {"", missing},
        {"Bearer", missing},
        {"Bearer ", missing},
        {"bearer good.token.value", missing},
        {"Token good.token.value", missing},
        {"Bearer good.token.value extra", missing},
        {"Bearer  good.token.value", missing},  // two blanks make three pieces
        {"Bearer bad.token.value", invalid},
        {"Bearer good.token.value", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<std::string, std::string>> headers;
        // The name is in small letters here and has a capital A in the other tests, so the look-up
        // has to ignore case.
        if (c.header) headers.emplace_back("authorization", *c.header);
        Outcome out = Run(headers, {guard.RequireAuth()});
        const std::string label = c.header.value_or("<none>");
        if (c.body.empty()) {
            EXPECT_TRUE(out.handler_ran) << label;
        } else {
            EXPECT_FALSE(out.handler_ran) << label;
            EXPECT_EQ(out.status, 401) << label;
            EXPECT_EQ(out.body, c.body) << label;
        }
    }
}

TEST_F(GuardTest, AttachesCallerAndPermissions) {
    AuthenticatedUser user{NewUuid(), "ana@example.com", NewUuid(), {}, std::nullopt};
    const Uuid first = *user.DepartmentID;
    service.user = user;
    service.permissions = {"user.read"};

    Outcome out = Run({{"Authorization", "Bearer good.token.value"}}, {guard.RequireAuth()});
    ASSERT_TRUE(out.handler_ran);
    EXPECT_EQ(out.info.UserID, user.ID);
    EXPECT_EQ(out.info.DepartmentID, first);
    ASSERT_TRUE(out.caller.has_value());
    EXPECT_EQ(out.caller->UserID, user.ID);
    EXPECT_EQ(out.caller->DepartmentID, first);
    EXPECT_EQ(out.caller->Permissions, std::vector<std::string>{"user.read"});

    // Without departments the header's department is shadowed by the nil id.
    user.DepartmentID.reset();
    // service.user holds a copy, so the reset reaches the guard only once the user is assigned
    // again.
    service.user = user;
    out = Run({{"Authorization", "Bearer good.token.value"}}, {guard.RequireAuth()});
    ASSERT_TRUE(out.handler_ran);
    EXPECT_TRUE(IsNil(out.info.DepartmentID));
    ASSERT_TRUE(out.caller.has_value());
    EXPECT_TRUE(IsNil(out.caller->DepartmentID));

    // Without the guard there is no caller: the one read of it fails instead of giving the nil id.
    out = Run({{"Authorization", "Bearer good.token.value"}}, {});
    ASSERT_TRUE(out.handler_ran);
    EXPECT_FALSE(out.caller.has_value());
    EXPECT_TRUE(IsNil(out.info.UserID));
    auto absent = CallerOf(Context());
    ASSERT_FALSE(absent.has_value());
    EXPECT_EQ(absent.error().kind(), ErrorKind::kUnauthorized);
}

TEST_F(GuardTest, UserLookupOutcomes) {
    // The token is good in both halves and only the user look-up fails. The error's kind decides
    // the status: kUnauthorized gives 401 with the message of a bad token, so the deactivation
    // isn't disclosed, and kUnavailable gives 503 with a fixed message instead of the database
    // text.
    service.user = Fail(Error(ErrorKind::kUnauthorized, "user account is deactivated"));
    Outcome out = Run({{"Authorization", "Bearer good.token.value"}}, {guard.RequireAuth()});
    EXPECT_FALSE(out.handler_ran);
    EXPECT_EQ(out.status, 401);
    EXPECT_NE(out.body.find("Invalid or expired token"), std::string::npos);

    service.user = Fail(Error(ErrorKind::kUnavailable, "user not found: ERROR: the database system is shutting down"));
    out = Run({{"Authorization", "Bearer good.token.value"}}, {guard.RequireAuth()});
    EXPECT_FALSE(out.handler_ran);
    EXPECT_EQ(out.status, 503);
    EXPECT_EQ(
        out.body,
        R"({"error":"auth_error","message":"Service unavailable","details":{"entity":"auth_handler"},"code":503})");
}

TEST_F(GuardTest, RequirePermissions) {
    const std::string insufficient =
        R"({"error":"auth_error","message":"Insufficient permissions","details":{"entity":"auth_handler"},"code":403})";
    struct Case {
        std::string name;
        std::vector<std::string> granted;
        // Each required permission must be among the granted ones, in any order: with a and b
        // required and only a granted, the answer is 403. With nothing required, even an empty
        // granted list passes, because RequireAuth has stored it.
        std::vector<std::string> required;
        int status;  // 200: admitted
    };
    const Case cases[] = {
        {"granted", {"letter.write", "user.read"}, {"user.read"}, 200},
        {"all of several", {"a", "b"}, {"b", "a"}, 200},
        {"one missing", {"a"}, {"a", "b"}, 403},
        {"exact text", {"User.Read"}, {"user.read"}, 403},
        {"nothing required", {}, {}, 200},
    };
    for (const auto& c : cases) {
        service.permissions = c.granted;
        Outcome out = Run({{"Authorization", "Bearer good.token.value"}},
                          {guard.RequireAuth(), guard.RequirePermissions(c.required)});
        EXPECT_EQ(out.status, c.status) << c.name;
        EXPECT_EQ(out.handler_ran, c.status == 200) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(out.body, insufficient) << c.name;
        }
    }

    // No stored list (no RequireAuth ran before): not authenticated for this purpose.
    Outcome out = Run({{"Authorization", "Bearer good.token.value"}}, {guard.RequirePermissions({"user.read"})});
    EXPECT_FALSE(out.handler_ran);
    EXPECT_EQ(out.status, 401);
    EXPECT_EQ(
        out.body,
        R"({"error":"auth_error","message":"Authentication required","details":{"entity":"auth_handler"},"code":401})");
}

}  // namespace
}  // namespace kelvora
