// Webhook deliveries through the real server: signed POSTs to a receiver in the test, retried until it
// accepts, nothing lost while it is down, one sender at a time across instances, private targets refused
// by default, and the drain giving a claim back.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "integration/support/webhook_receiver.hpp"
#include "internal/util/secret_box.hpp"

namespace kelvora::itest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWebhooks = "/api/v1/webhooks";
constexpr const char* kLetters = "/api/v1/letters/incoming";
// Hook stores this secret with the webhook and the first test signs with it again to check the
// header. That test also searches the server's output for it, so it must stay a text that nothing
// else would print.
constexpr const char* kSecret = "0123456789abcdef0123456789abcdef-receiver";

// Returned by value, so a caller may keep the object after the response is gone. It expects an
// answer with a "data" object and is meant for use after the status was checked.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

// Polls a condition of the database; false at the safety limit (nothing is asserted about time).
template <class Pred>
bool Eventually(Pred pred) {
    // The condition is tried before the clock is looked at, so one that already holds returns
    // without sleeping. The limit is checked only between polls and does not interrupt a predicate
    // that blocks.
    const auto limit = std::chrono::steady_clock::now() + 3min;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Attempts at one event carry the same id, so the set folds retries together: four POSTs of one
// event give one id. Comparing its size with the number of requests shows whether anything was
// sent twice.
std::set<std::string> DeliveryIds(const std::vector<WebhookReceiver::Request>& requests) {
    std::set<std::string> ids;
    for (const auto& r : requests) ids.insert(r.Header("x-kelvora-delivery"));
    return ids;
}

// Runs the server with short retry times and two users: one manages webhooks, the other registers
// letters. A test points Hook at a receiver, calls Register to cause an event, then follows the
// delivery from both sides, in the receiver's requests and in the rows that Deliveries counts.
class WebhookDeliveriesTest : public ServerTest {
protected:
    ServerOptions Options() override { return {.config = FastRetries(true)}; }
    // Waits of 50 to 200 ms let a test see several attempts quickly. The one-second drain limit
    // matters to the drain test, where the receiver holds its answer until after the process has
    // exited.
    static std::map<std::string, std::optional<std::string>> FastRetries(bool allow_private) {
        return {{"webhooks.allow-private-targets", allow_private ? "true" : "false"},
                {"webhooks.first-retry-in-millisecond", "50"},
                {"webhooks.max-retry-in-millisecond", "200"},
                {"webhooks.poll-in-millisecond", "50"},
                {"server.drain-timeout-in-second", "1"},
                // Instances share the key that seals the secrets, as they share the database.
                {"webhooks.secret-key", "sealing-key-of-every-instance-of-the-test"}};
    }
    void SetUp() override {
        ServerTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the database is used.
        if (IsSkipped()) return;
        admin_ = CreateUser(
            db(), {.name = "Integrator", .roles = {{.code = "integrator", .permissions = {"webhook.manage"}}}});
        // The clerk has no webhook.manage permission, which the first test relies on for its 403.
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        admin_http_.emplace(ClientFor(admin_));
        clerk_http_.emplace(ClientFor(clerk_));
    }
    HttpClient& admin() { return *admin_http_; }

    // An empty type list subscribes to all events. The checks are EXPECT because ASSERT cannot be
    // used in a function that returns a value; on failure the caller gets an empty id.
    std::string Hook(const std::string& url, json::array types = {}, bool active = true) {
        auto r = admin().Post(
            kWebhooks,
            json::object{{"url", url}, {"secret", kSecret}, {"event_types", std::move(types)}, {"active", active}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    std::string Register(const std::string& subject) {
        auto r = clerk_http_->Post(kLetters, json::object{{"subject", subject}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        return r.status == 201 ? Str(Data(r).at("id")) : std::string();
    }
    // The condition becomes part of the statement's text, so pass SQL written in the test, and put
    // parentheses round one that contains OR, since it follows an AND. The default counts all of
    // the webhook's rows.
    long long Deliveries(const std::string& hook, const std::string& where = "true") {
        return db().Count("SELECT count(*) FROM webhook_deliveries WHERE webhook_id = $1 AND " + where, {hook});
    }

    CreatedUser admin_, clerk_;
    std::optional<HttpClient> admin_http_, clerk_http_;
};

TEST_F(WebhookDeliveriesTest, ARefusingReceiverGetsTheEventSignedOnTheFourthAttempt) {
    // The mutex and the counter are declared before the receiver, whose handler refers to them, so
    // they outlive it.
    std::mutex mutex;
    int answered = 0;
    WebhookReceiver receiver([&](const WebhookReceiver::Request&) {
        std::lock_guard lock(mutex);
        // Requests 1 to 3 get 500, the fourth and later ones 204, so the retry asked for further
        // down succeeds at its first try.
        return ++answered <= 3 ? 500 : 204;
    });
    // All three webhooks share one URL, so a delivery for the wrong type or for the inactive
    // webhook would raise the request count above four.
    const std::string hook = Hook(receiver.url(), {"letter.registered"});
    const std::string other_type = Hook(receiver.url(), {"letter.removed"});
    const std::string inactive = Hook(receiver.url(), {}, false);
    const std::string letter = Register("Invitation");
    ASSERT_TRUE(receiver.WaitFor([](const auto& seen) { return seen.size() >= 4; }));

    const auto requests = receiver.Requests();
    const std::string event_id = *db().Scalar("SELECT id::text FROM events WHERE type = 'letter.registered'");
    for (const auto& r : requests) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/hook");
        EXPECT_EQ(r.Header("content-type"), "application/json");
        EXPECT_EQ(r.Header("x-kelvora-event"), "letter.registered");
        EXPECT_EQ(r.Header("x-kelvora-delivery"), event_id);
        const std::string ts = r.Header("x-kelvora-timestamp");
        ASSERT_FALSE(ts.empty());
        // The signature covers the timestamp, a dot and the body exactly as received. Parsing and
        // serializing the JSON again first could change its bytes and break the match.
        EXPECT_EQ(r.Header("x-kelvora-signature"), "sha256=" + HmacSha256Hex(kSecret, ts + "." + r.body));
        // The counter-check: one more character in the key must give another signature, so the
        // match above does depend on the secret.
        EXPECT_NE(r.Header("x-kelvora-signature"),
                  "sha256=" + HmacSha256Hex(std::string(kSecret) + "x", ts + "." + r.body));
        // The event as the events list gives it.
        const json::object body = json::parse(r.body).as_object();
        EXPECT_EQ(Keys(body),
                  (std::vector<std::string>{"id", "type", "occurred_at", "actor_user_id", "letter_id", "data"}));
        EXPECT_EQ(std::to_string(body.at("id").as_int64()), event_id);
        EXPECT_EQ(Str(body.at("letter_id")), letter);
        EXPECT_EQ(Str(body.at("actor_user_id")), clerk_.id);
    }
    // The receiver sees the fourth request before the server has stored its answer, so the row has
    // to be polled. Only then is the exact count of four meaningful.
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "status = 'delivered'") == 1; }));
    EXPECT_EQ(receiver.Requests().size(), 4u);
    EXPECT_EQ(Deliveries(other_type), 0);
    EXPECT_EQ(Deliveries(inactive), 0);

    // The attempts, newest first.
    auto listed = admin().Get(std::string(kWebhooks) + "/" + hook + "/deliveries");
    ASSERT_EQ(listed.status, 200) << listed.Describe();
    const json::array attempts = Data(listed).at("attempts").as_array();
    ASSERT_EQ(attempts.size(), 4u);
    for (std::size_t i = 0; i < attempts.size(); ++i) {
        const json::object& a = attempts[i].as_object();
        SCOPED_TRACE(json::serialize(a));
        EXPECT_EQ(Keys(a), (std::vector<std::string>{"event_id", "attempt", "attempted_at", "status_code", "error",
                                                     "next_attempt_at"}));
        EXPECT_EQ(std::to_string(a.at("event_id").as_int64()), event_id);
        // At i = 0 this is attempt 4, answered 204 with nothing to follow; at i = 3 it is attempt
        // 1, answered 500 with a next attempt set. A 500 is still an answer, so "error" stays null
        // for it.
        EXPECT_EQ(a.at("attempt").as_int64(), static_cast<std::int64_t>(4 - i));
        EXPECT_EQ(a.at("status_code").as_int64(), i == 0 ? 204 : 500);
        EXPECT_TRUE(a.at("error").is_null());
        EXPECT_EQ(a.at("next_attempt_at").is_null(), i == 0);
    }

    // Queued again on request: one more POST.
    auto retry =
        admin().Post(std::string(kWebhooks) + "/" + hook + "/deliveries/" + event_id + "/retry", json::object{});
    EXPECT_EQ(retry.status, 202) << retry.Describe();
    ASSERT_TRUE(receiver.WaitFor([](const auto& seen) { return seen.size() >= 5; }));
    // A requested retry goes on counting from the earlier attempts, 4 + 1 = 5, instead of starting
    // again at 1.
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "status = 'delivered' AND attempts = 5") == 1; }));
    struct Refusal {
        std::string path;
        int status;
        std::string error;
    };
    // In order: a well-formed id without a delivery, an id that is not a number, and a real event
    // under a webhook that does not exist.
    const std::vector<Refusal> refusals = {
        {std::string(kWebhooks) + "/" + hook + "/deliveries/999999999/retry", 404, "delivery not found"},
        {std::string(kWebhooks) + "/" + hook + "/deliveries/x/retry", 400, "invalid event id"},
        {std::string(kWebhooks) + "/" + NewId() + "/deliveries/" + event_id + "/retry", 404, "webhook not found"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        auto got = admin().Post(r.path, json::object{});
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.Json(), ErrorBody(r.error, r.status));
    }
    EXPECT_EQ(admin().Get(std::string(kWebhooks) + "/" + NewId() + "/deliveries").status, 404);
    // The secret reached no log line.
    EXPECT_EQ(server().Stdout().find(kSecret), std::string::npos);
    EXPECT_EQ(server().Stderr().find(kSecret), std::string::npos);
    EXPECT_EQ(ClientFor(clerk_).Get(std::string(kWebhooks) + "/" + hook + "/deliveries").status, 403);
}

TEST_F(WebhookDeliveriesTest, AReceiverThatWasDownGetsEveryEventOnceItIsUp) {
    // The receiver already has its URL while down, so the webhook can be created before anything
    // listens there.
    WebhookReceiver receiver([](const WebhookReceiver::Request&) { return 200; }, /*up=*/false);
    const std::string hook = Hook(receiver.url());
    constexpr int kLettersSent = 20;
    for (int i = 0; i < kLettersSent; ++i) Register("Letter " + std::to_string(i));
    // Every delivery has failed at least once against the closed port.
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "attempts >= 2") == kLettersSent; }));
    // An attempt is counted when the row is claimed, so a count of 2 means that the first one is
    // over. With no one listening there is no status code, and the failure must be stored as an
    // error.
    EXPECT_EQ(
        db().Count("SELECT count(*) FROM webhook_delivery_attempts WHERE webhook_id = $1 AND error IS NULL", {hook}),
        0);
    receiver.Up();
    // Waits for 20 different ids, not 20 requests, so a repeated delivery could not end the wait
    // early.
    ASSERT_TRUE(receiver.WaitFor([&](const auto& r) { return DeliveryIds(r).size() == kLettersSent; }));
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "status = 'delivered'") == kLettersSent; }));
    std::set<std::string> expected;
    for (const auto& row : db().Exec("SELECT id::text FROM events")) expected.insert(*row[0]);
    EXPECT_EQ(DeliveryIds(receiver.Requests()), expected);
    // Each answer reached the sender, so none was sent twice.
    EXPECT_EQ(receiver.Requests().size(), static_cast<std::size_t>(kLettersSent));
}

TEST_F(WebhookDeliveriesTest, TwoInstancesNeverSendOneDeliveryAtOnce) {
    // Both instances get the same options, and so the same sealing key: either can sign for a
    // webhook that the other stored.
    ServerProcess second(db(), Options());
    WebhookReceiver receiver([](const WebhookReceiver::Request&) { return 200; });
    const std::string hook = Hook(receiver.url());
    constexpr int kLettersSent = 40;
    for (int i = 0; i < kLettersSent; ++i) Register("Letter " + std::to_string(i));
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "status = 'delivered'") == kLettersSent; }));
    // Forty requests with forty different ids rule out both a repeat and a loss.
    EXPECT_EQ(receiver.Requests().size(), static_cast<std::size_t>(kLettersSent));
    EXPECT_EQ(DeliveryIds(receiver.Requests()).size(), static_cast<std::size_t>(kLettersSent));
    EXPECT_EQ(receiver.MostAtOnce(), 1);
}

TEST_F(WebhookDeliveriesTest, TheDrainGivesARunningAttemptsClaimBack) {
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
    auto release = [&] {
        {
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    };
    WebhookReceiver receiver([&](const WebhookReceiver::Request&) {
        std::unique_lock lock(mutex);
        // Once released is set the wait returns at once, so the later request from the next
        // instance is not held.
        cv.wait(lock, [&] { return released; });
        return 200;
    });
    // Lets a held answer go however the test ends, so that the receiver can stop.
    struct Release {
        // Declared after the receiver and therefore destroyed before it, which opens the gate in
        // time even when an ASSERT leaves the test early. Calling release a second time changes
        // nothing.
        std::function<void()> fn;
        ~Release() { fn(); }
    } release_at_end{release};
    const std::string hook = Hook(receiver.url());
    Register("Held");
    ASSERT_TRUE(receiver.WaitFor([](const auto& r) { return r.size() == 1; }));
    // The request is being held, so the row shows a running attempt: claimed, and already counted
    // as 1.
    EXPECT_EQ(Deliveries(hook, "claimed_by IS NOT NULL AND attempts = 1"), 1);
    server().Signal(SIGTERM);
    // The answer is still held here, so the process can exit only by giving up the attempt at its
    // drain limit.
    EXPECT_EQ(server().WaitExit(), 0);
    // No attempt was recorded, and the row is free for the next instance at once.
    EXPECT_EQ(Deliveries(hook, "status = 'pending' AND claimed_by IS NULL AND claimed_until IS NULL AND attempts = 0"),
              1);
    // The interrupted attempt leaves no trace: its count went from 1 back to 0 and no row was
    // written. The receiver did get the request, though, and gets the same event again from the
    // next instance.
    EXPECT_EQ(db().Count("SELECT count(*) FROM webhook_delivery_attempts"), 0);
    // Must come before the wait below, or the next instance's request would be held as well.
    release();
    ServerProcess next(db(), Options());
    ASSERT_TRUE(Eventually([&] { return Deliveries(hook, "status = 'delivered'") == 1; }));
}

// A redirect is an answer like any other that is not 2xx: tried again, never followed.
TEST_F(WebhookDeliveriesTest, RedirectsAreNotFollowed) {
    // Any path but /hook would be answered 200, so a followed redirect would show as a request for
    // another target.
    WebhookReceiver receiver([](const WebhookReceiver::Request& r) { return r.target == "/hook" ? 307 : 200; });
    const std::string hook = Hook(receiver.url());
    Register("Moved");
    ASSERT_TRUE(Eventually([&] {
        return db().Count("SELECT count(*) FROM webhook_delivery_attempts WHERE webhook_id = $1 AND status_code = 307",
                          {hook}) >= 2;
    }));
    EXPECT_EQ(Deliveries(hook, "status = 'pending'"), 1);
    for (const auto& r : receiver.Requests()) EXPECT_EQ(r.target, "/hook");
}

// The same users and helpers, with only the permission for private targets switched off.
class WebhookTargetsTest : public WebhookDeliveriesTest {
protected:
    ServerOptions Options() override { return {.config = FastRetries(false)}; }
};

TEST_F(WebhookTargetsTest, LoopbackTargetsAreRefusedByDefault) {
    WebhookReceiver receiver([](const WebhookReceiver::Request&) { return 200; });
    // Besides the receiver's own URL: a name that must be resolved, the IPv6 loopback, and the
    // IPv4 loopback written as a mapped IPv6 address. Creating these webhooks still succeeds with
    // 201; the refusal comes when a delivery is attempted.
    const std::vector<std::string> hooks = {
        Hook(receiver.url()),
        Hook("http://localhost:" + std::to_string(receiver.port()) + "/hook"),
        Hook("http://[::1]:" + std::to_string(receiver.port()) + "/hook"),
        Hook("http://[::ffff:127.0.0.1]:" + std::to_string(receiver.port()) + "/hook"),
    };
    Register("Refused");
    for (const std::string& hook : hooks) {
        SCOPED_TRACE(hook);
        ASSERT_TRUE(Eventually([&] {
            return db().Count("SELECT count(*) FROM webhook_delivery_attempts WHERE webhook_id = $1", {hook}) > 0;
        }));
        auto listed = admin().Get(std::string(kWebhooks) + "/" + hook + "/deliveries");
        ASSERT_EQ(listed.status, 200) << listed.Describe();
        // Kept in a named variable because the reference below points into it.
        const json::object data = Data(listed);
        // The list is newest first, so the last entry is the oldest one, however many retries have
        // been added meanwhile.
        const json::object& first = data.at("attempts").as_array().back().as_object();
        EXPECT_EQ(Str(first.at("error")), "target address not allowed");
        EXPECT_TRUE(first.at("status_code").is_null());
        // A refused target is scheduled again like other failures, and has no status code because
        // no HTTP answer exists.
        EXPECT_FALSE(first.at("next_attempt_at").is_null());
    }
    EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace kelvora::itest
