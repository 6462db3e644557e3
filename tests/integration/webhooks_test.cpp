// Webhook registrations: who may keep them, what is refused, and that the secret is never answered nor
// stored in the clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

constexpr const char* kWebhooks = "/api/v1/webhooks";
// Its 41 characters clear the length check that refuses 31 below, and the text is distinctive
// enough to search for in answers and in the stored column.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-receiver";

// Returns a copy, so the object outlives the response it came from. at() throws when "data" is
// absent, which ends the test on an error answer.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

class WebhooksTest : public ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        // A skip raised in the base SetUp returns only from that function; without this check the
        // lines below would still run.
        if (IsSkipped()) return;
        admin_ = CreateUser(
            db(), {.name = "Integrator", .roles = {{.code = "integrator", .permissions = {"webhook.manage"}}}});
        // Has no role and so no webhook.manage, which is why this user is expected to get 403.
        clerk_ = CreateUser(db(), {.name = "Clerk"});
        admin_http_.emplace(ClientFor(admin_));
    }
    HttpClient& admin() { return *admin_http_; }

    CreatedUser admin_, clerk_;
    // Empty until SetUp has created the user it is built for. admin() dereferences it unchecked,
    // so call that only after a SetUp that was not skipped.
    std::optional<HttpClient> admin_http_;
};

TEST_F(WebhooksTest, RegistrationsAreKeptWithTheirSecretSealed) {
    auto created = admin().Post(kWebhooks, json::object{{"url", "https://receiver.example.org/hooks"},
                                                        {"secret", kSecret},
                                                        {"event_types", json::array{"letter.registered"}}});
    ASSERT_EQ(created.status, 201) << created.Describe();
    const json::object hook = Data(created);
    EXPECT_EQ(Keys(hook), (std::vector<std::string>{"id", "url", "event_types", "active", "created_at", "updated_at"}));
    // The raw body is searched, so the secret would be found under any key or nesting.
    EXPECT_EQ(created.body.find(kSecret), std::string::npos);
    const std::string id = Str(hook.at("id"));
    EXPECT_EQ(hook.at("active"), true);
    const std::string stored = *db().Scalar("SELECT secret FROM webhooks WHERE id = $1", {id});
    EXPECT_EQ(stored.find(kSecret), std::string::npos);
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(stored.rfind("v1:", 0), 0u);

    EXPECT_EQ(Data(admin().Get(std::string(kWebhooks) + "/" + id)), hook);
    // Equality with a one-element list also requires that the table held no other registration.
    EXPECT_EQ(Data(admin().Get(kWebhooks)), (json::object{{"webhooks", json::array{hook}}}));

    // A partial update: url and secret are left out and must keep their values, while the empty
    // event_types replaces the list instead of counting as left out.
    auto updated =
        admin().Put(std::string(kWebhooks) + "/" + id, json::object{{"active", false}, {"event_types", json::array{}}});
    ASSERT_EQ(updated.status, 200) << updated.Describe();
    EXPECT_EQ(Data(updated).at("active"), false);
    EXPECT_EQ(Data(updated).at("event_types"), json::array{});
    EXPECT_EQ(Data(updated).at("url"), hook.at("url"));
    // Compares the sealed text itself: an update without a secret must leave the column exactly as
    // it was.
    EXPECT_EQ(*db().Scalar("SELECT secret FROM webhooks WHERE id = $1", {id}), stored);
    ASSERT_EQ(
        admin().Put(std::string(kWebhooks) + "/" + id, json::object{{"secret", std::string(kSecret) + "-2"}}).status,
        200);
    EXPECT_NE(*db().Scalar("SELECT secret FROM webhooks WHERE id = $1", {id}), stored);

    EXPECT_EQ(admin().Delete(std::string(kWebhooks) + "/" + id).status, 200);
    auto gone = admin().Get(std::string(kWebhooks) + "/" + id);
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.Json(), ErrorBody("webhook not found", 404));
    EXPECT_EQ(admin().Delete(std::string(kWebhooks) + "/" + id).status, 404);
}

TEST_F(WebhooksTest, RefusalsAndThePermission) {
    struct Case {
        json::object body;
        std::string error;
    };
    auto with = [](std::string url, std::string secret, json::array types) {
        return json::object{{"url", std::move(url)}, {"secret", std::move(secret)}, {"event_types", std::move(types)}};
    };
    // Each row breaks one rule and keeps the other fields acceptable, so the error can only come
    // from the rule under test. In the last row one unknown type refuses the whole list, although
    // the other is valid.
    const std::vector<Case> cases = {
        {with("ftp://receiver.example.org/", kSecret, {}), "invalid url"},
        {with("receiver.example.org/hooks", kSecret, {}), "invalid url"},
        {with("https:///hooks", kSecret, {}), "invalid url"},
        {with("https://receiver.example.org:x/", kSecret, {}), "invalid url"},
        {with("https://receiver.example.org/a b", kSecret, {}), "invalid url"},
        {with("", kSecret, {}), "invalid url"},
        {with("https://receiver.example.org/", std::string(31, 'x'), {}), "secret too short"},
        {with("https://receiver.example.org/", kSecret, {"letter.registered", "letter.archived"}),
         "invalid event type"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(json::serialize(tc.body));
        auto r = admin().Post(kWebhooks, tc.body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(Str(r.Json().as_object().at("error")), tc.error);
    }
    // Has to run before the accepted registrations below, which add rows.
    EXPECT_EQ(db().Count("SELECT count(*) FROM webhooks"), 0);
    for (const char* ok : {"http://10.0.0.5:8080/hook?x=1", "https://[::1]:9443/", "HTTPS://Receiver.example.org"}) {
        SCOPED_TRACE(ok);
        EXPECT_EQ(admin().Post(kWebhooks, with(ok, kSecret, {})).status, 201);
    }

    HttpClient clerk = ClientFor(clerk_);
    EXPECT_EQ(clerk.Get(kWebhooks).status, 403);
    EXPECT_EQ(clerk.Post(kWebhooks, with("https://receiver.example.org/", kSecret, {})).status, 403);
    EXPECT_EQ(admin().Get(std::string(kWebhooks) + "/" + NewId()).status, 404);
    // An empty object asks for no change, yet an unknown id must still be answered with 404.
    EXPECT_EQ(admin().Put(std::string(kWebhooks) + "/" + NewId(), json::object{}).status, 404);
}

}  // namespace
}  // namespace kelvora::itest
