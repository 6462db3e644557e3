// Access and abuse over HTTP: who may change roles, sign-in throttling shared by two service processes,
// the bounded password-check pool, and the cap on list pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/json.hpp"

namespace kelvora::itest {
namespace {

HttpResponse Login(HttpClient& c, std::string_view email, std::string_view password, const Headers& headers = {}) {
    return c.Post("/api/v1/auth/login", LoginBody(email, password), headers);
}

// ---- rbac.manage ----

class RoleAdministrationTest : public ServerTest {};

TEST_F(RoleAdministrationTest, WritingRoutesNeedRbacManage) {
    const std::string role_id = EnsureRole(db(), {.code = "clerk", .permissions = {"letter.read"}});
    const std::string permission_id = EnsurePermission(db(), "letter.read");
    struct Route {
        std::string method, target;
        json::object body;
    };
    const std::vector<Route> writes = {
        {"POST", "/api/v1/rbac/permissions", {{"code", "made.here"}}},
        {"PUT", "/api/v1/rbac/permissions/" + permission_id, {{"description", "changed"}}},
        {"DELETE", "/api/v1/rbac/permissions/" + permission_id, {}},
        {"POST", "/api/v1/rbac/roles", {{"name", "Made"}, {"code", "made"}}},
        {"PUT", "/api/v1/rbac/roles/" + role_id, {{"permission_codes", json::array{"user.read"}}}},
        {"DELETE", "/api/v1/rbac/roles/" + role_id, {}},
    };
    auto send = [](HttpClient& c, const Route& r) {
        return r.method == "DELETE" ? c.Delete(r.target) : c.Request(r.method, r.target, EncodeJson(r.body));
    };
    auto catalogue = [&] {
        return db().Exec(
            "SELECT (SELECT string_agg(code || ':' || coalesce(description, ''), ',' ORDER BY code) FROM permissions),"
            " (SELECT string_agg(code, ',' ORDER BY code) FROM roles),"
            " (SELECT count(*) FROM role_permissions)");
    };
    const SqlRows before = catalogue();

    HttpClient anonymous = server().Client();
    // A clerk holding other codes, user.read among those it lacks.
    CreatedUser clerk = CreateUser(db(), {.roles = {{.code = "clerk"}}});
    HttpClient without = server().Client();
    without.SetBearer(MintToken(server().jwt_secret(), clerk.id, clerk.email, {"clerk"}, {"letter.read"}));
    for (const auto& r : writes) {
        HttpResponse none = send(anonymous, r);
        EXPECT_EQ(none.status, 401) << r.method << " " << r.target;
        EXPECT_EQ(none.body, GuardError("Authorization token is required", 401));
        HttpResponse lacking = send(without, r);
        EXPECT_EQ(lacking.status, 403) << r.method << " " << r.target;
        EXPECT_EQ(lacking.body, GuardError("Insufficient permissions", 403));
    }
    EXPECT_EQ(catalogue(), before) << "a refused write changed the catalogue";
    // The lists stay open to every signed-in user.
    EXPECT_EQ(without.Get("/api/v1/rbac/permissions").status, 200);
    EXPECT_EQ(without.Get("/api/v1/rbac/roles").status, 200);

    // A holder of rbac.manage administers, including codes it does not hold itself.
    HttpClient manager = server().Client();
    manager.SetBearer(MintToken(server().jwt_secret(), clerk.id, clerk.email, {}, {"rbac.manage"}));
    const int expected[] = {201, 200, 200, 201, 200, 200};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        HttpResponse ok = send(manager, writes[i]);
        EXPECT_EQ(ok.status, expected[i]) << writes[i].method << " " << writes[i].target << ": " << ok.Describe();
    }
}

// The guard reads the codes from the token: a grant reaches its holder at the next sign-in.
TEST_F(RoleAdministrationTest, AGrantReachesItsHolderAtTheNextSignIn) {
    CreatedUser admin = CreateUser(db(), {.roles = {{.code = "role-admin", .permissions = {"rbac.manage"}}}});
    EnsurePermission(db(), "user.read");
    HttpClient c = server().Client();
    HttpResponse first = Login(c, admin.email, admin.password);
    ASSERT_EQ(first.status, 200) << first.Describe();
    const std::string token(first.Json().at("data").at("token").as_string());
    c.SetBearer(token);
    EXPECT_EQ(c.Get("/api/v1/users").status, 403);

    HttpResponse granted = c.Put("/api/v1/rbac/roles/" + admin.role_ids.at(0),
                                 json::object{{"permission_codes", json::array{"rbac.manage", "user.read"}}});
    ASSERT_EQ(granted.status, 200) << granted.Describe();
    EXPECT_EQ(c.Get("/api/v1/users").status, 403) << "the old token still carries the old codes";

    HttpResponse again = Login(c, admin.email, admin.password);
    ASSERT_EQ(again.status, 200);
    c.SetBearer(again.Json().at("data").at("token").as_string());
    EXPECT_EQ(c.Get("/api/v1/users").status, 200);
}

// ---- Sign-in throttling ----

// Two service processes on one database, as behind a balancer.
class SigninThrottleTest : public ServerTest {
protected:
    ServerOptions Options() override { return ServerOptions{.config = config_}; }

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        second_ = std::make_unique<ServerProcess>(db(), Options());
    }
    void TearDown() override {
        second_.reset();
        ServerTest::TearDown();
    }

    // Attempt i goes to process i % 2.
    HttpResponse Attempt(int i, std::string_view email, std::string_view password, const Headers& headers = {}) {
        HttpClient c = (i % 2 == 0 ? server() : *second_).Client();
        return Login(c, email, password, headers);
    }
    // Moves every recorded time back, as if that many seconds had passed.
    void Pass(int seconds) {
        db().Exec(
            "UPDATE signin_throttle SET first_failure_at = first_failure_at - make_interval(secs => $1),"
            " last_failure_at = last_failure_at - make_interval(secs => $1),"
            " blocked_until = blocked_until - make_interval(secs => $1)",
            {seconds});
    }
    // Keeps every running back-off going for another hour, so that a slow machine cannot let one end
    // between the failure that started it and the attempt that must meet it.
    void Hold() {
        db().Exec(
            "UPDATE signin_throttle SET blocked_until = blocked_until + interval '1 hour'"
            " WHERE blocked_until > now()");
    }
    // Ends every running back-off, as if its wait had passed; the failures keep their times.
    void Release() {
        db().Exec(
            "UPDATE signin_throttle SET blocked_until = now() - interval '1 millisecond'"
            " WHERE blocked_until > now()");
    }
    // The back-off that the last failure of `email` started, in seconds, as stored.
    double BackOff(const std::string& email) {
        SqlRows rows = db().Exec(
            "SELECT extract(epoch FROM blocked_until - last_failure_at) FROM signin_throttle"
            " WHERE key = 'email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex')",
            {email});
        return rows.empty() || !rows[0][0] ? -1 : std::stod(*rows[0][0]);
    }
    // A 429 whose Retry-After is a whole number of seconds in [1, at_most].
    static void ExpectThrottled(const HttpResponse& r, int at_most, std::string_view what) {
        EXPECT_EQ(r.status, 429) << what << ": " << r.Describe();
        EXPECT_EQ(r.body, AuthError("Too many sign-in attempts", 429)) << what;
        const std::string retry = r.Header("Retry-After").value_or("");
        const bool digits = !retry.empty() && retry.find_first_not_of("0123456789") == std::string::npos;
        ASSERT_TRUE(digits) << what << ": Retry-After " << retry;
        EXPECT_GE(std::stoll(retry), 1) << what;
        EXPECT_LE(std::stoll(retry), at_most) << what;
    }

    std::map<std::string, std::optional<std::string>> config_;
    std::unique_ptr<ServerProcess> second_;
};

TEST_F(SigninThrottleTest, PerEmailBackOffDoublesAndASuccessResets) {
    constexpr int kHeld = 3600;  // what Hold adds to a running back-off
    CreatedUser ana = CreateUser(db());
    const std::string ghost = UniqueEmail("nobody");
    // An unknown address is throttled exactly like a real one, so a refusal tells nothing.
    for (const std::string& email : {ana.email, ghost}) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Attempt(i, email, "wrong").status, 401) << email << " " << i;
        EXPECT_EQ(BackOff(email), 1) << email;
        Hold();
        ExpectThrottled(Attempt(5, email, "wrong"), 1 + kHeld, "after five failures");
    }
    ExpectThrottled(Attempt(1, ana.email, ana.password), 1 + 2 * kHeld, "the right password waits too");

    // Each further failure doubles the wait.
    for (int wait : {2, 4, 8}) {
        Release();
        EXPECT_EQ(Attempt(wait, ana.email, "wrong").status, 401);
        EXPECT_EQ(BackOff(ana.email), wait);
        Hold();
        ExpectThrottled(Attempt(wait + 1, ana.email, "wrong"), wait + kHeld, "doubled");
    }
    // ... up to fifteen minutes.
    db().Exec("UPDATE signin_throttle SET failures = 40, blocked_until = now() WHERE failures = 8");
    EXPECT_EQ(Attempt(0, ana.email, "wrong").status, 401);
    EXPECT_EQ(BackOff(ana.email), 900);
    ExpectThrottled(Attempt(1, ana.email, "wrong"), 900, "capped");

    // Once the wait is over, concurrent attempts on both processes get one try between them.
    Release();
    std::vector<std::future<HttpResponse>> racing;
    for (int i = 0; i < 6; ++i) {
        racing.push_back(std::async(std::launch::async, [&, i] { return Attempt(i, ana.email, "wrong"); }));
    }
    int tried = 0;
    for (auto& f : racing) {
        HttpResponse r = f.get();
        EXPECT_TRUE(r.status == 401 || r.status == 429) << r.Describe();
        tried += r.status == 401;
    }
    EXPECT_EQ(tried, 1);

    // A success forgets the failures: the next wrong password is an ordinary failure.
    Release();
    EXPECT_EQ(Attempt(0, ana.email, ana.password).status, 200);
    EXPECT_EQ(db().Count("SELECT count(*) FROM signin_throttle"
                         " WHERE key = 'email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex')",
                         {ana.email}),
              0);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Attempt(i, ana.email, "wrong").status, 401) << i;
    EXPECT_EQ(BackOff(ana.email), 1);
    Hold();
    ExpectThrottled(Attempt(5, ana.email, "wrong"), 1 + kHeld, "counting starts again");

    // Failures further apart than the window start over.
    Pass(901 + 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Attempt(i, ghost, "wrong").status, 401) << i;
        Pass(901);
    }
    EXPECT_EQ(Attempt(0, ghost, "wrong").status, 401) << "spread-out failures never throttle";
}

// Checks in flight count with the failures at admission, on both processes: with every admitted check held
// in its user look-up, a burst of wrong guesses for one address runs exactly the limit's number of checks and
// the rest are refused at once.
TEST_F(SigninThrottleTest, ConcurrentGuessesRunAtMostTheLimitsNumberOfChecks) {
    constexpr int kGuesses = 24;
    constexpr int kLimit = 5;
    CreatedUser ana = CreateUser(db());
    TableLock users(db(), "users", "ACCESS EXCLUSIVE");
    ASSERT_TRUE(users.held()) << users.error();
    std::vector<std::future<HttpResponse>> guesses;
    for (int i = 0; i < kGuesses; ++i) {
        guesses.push_back(std::async(std::launch::async, [&, i] { return Attempt(i, ana.email, "wrong"); }));
    }
    const auto held_checks = [&] {
        return db().Count(
            "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
            "WHERE NOT l.granted AND c.relname = 'users' "
            "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    };
    const auto answered = [&] {
        return std::count_if(guesses.begin(), guesses.end(),
                             [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((held_checks() < kLimit || answered() < kGuesses - kLimit) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(held_checks(), kLimit);
    EXPECT_EQ(answered(), kGuesses - kLimit);
    ASSERT_TRUE(users.Release()) << users.error();
    int checked = 0;
    for (auto& f : guesses) {
        HttpResponse r = f.get();
        if (r.status == 429) {
            ExpectThrottled(r, 1, "beyond the checks in flight");
        } else {
            EXPECT_EQ(r.status, 401) << r.Describe();
            ++checked;
        }
    }
    EXPECT_EQ(checked, kLimit);
    // Every check ended its reservation with its failure.
    SqlRows row = db().Exec(
        "SELECT failures, attempts::text FROM signin_throttle"
        " WHERE key = 'email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex')",
        {ana.email});
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], std::to_string(kLimit));
    EXPECT_EQ(row[0][1], "{}");
}

// A check in flight anywhere counts until its outcome or its lease's end: failures plus live reservations
// reach the limit, an expired reservation does not.
TEST_F(SigninThrottleTest, ReservationsCountUntilTheyEndOrExpire) {
    CreatedUser ana = CreateUser(db());
    db().Exec(
        "INSERT INTO signin_throttle (key, failures, first_failure_at, last_failure_at, attempts)"
        " VALUES ('email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex'), 3, now(), now(),"
        " jsonb_build_object('a', extract(epoch FROM now()) + 600, 'b', extract(epoch FROM now()) + 600))",
        {ana.email});
    ExpectThrottled(Attempt(0, ana.email, ana.password), 1, "three failures and two checks in flight");
    db().Exec("UPDATE signin_throttle SET attempts = jsonb_set(attempts, '{b}', to_jsonb(extract(epoch FROM now())))");
    EXPECT_EQ(Attempt(1, ana.email, "wrong").status, 401) << "an expired reservation is no check in flight";
    ExpectThrottled(Attempt(0, ana.email, ana.password), 1, "four failures and one check in flight");
}

// The current password of a change is checked under the account's throttle, one check at a time: a token
// is no licence to guess.
TEST_F(SigninThrottleTest, PasswordChangeChecksAreThrottledWithTheAccount) {
    CreatedUser ana = CreateUser(db());
    HttpClient authed = ClientFor(ana);
    const auto change = [&](std::string_view current) {
        return authed.Put("/api/v1/users/" + ana.id + "/password",
                          json::object{{"current_password", current}, {"new_password", "Another-pass-2"}});
    };
    const auto expect_waits = [](const HttpResponse& r, int at_most, std::string_view what) {
        EXPECT_EQ(r.status, 429) << what << ": " << r.Describe();
        EXPECT_EQ(r.Json(), (json::object{{"error", "Too many password attempts"}, {"message", ""}, {"code", 429}}))
            << what;
        const std::string retry = r.Header("Retry-After").value_or("0");
        EXPECT_GE(std::stoll(retry), 1) << what;
        EXPECT_LE(std::stoll(retry), at_most) << what;
    };
    const std::string key_of_ana = "'email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex')";
    // A check of this account in flight elsewhere: the change waits; sign-ins may run beside it.
    db().Exec("INSERT INTO signin_throttle (key, failures, first_failure_at, last_failure_at, attempts) VALUES (" +
                  key_of_ana + ", 0, now(), now(), jsonb_build_object('elsewhere', extract(epoch FROM now()) + 600))",
              {ana.email});
    expect_waits(change("wrong"), 1, "one check at a time");
    EXPECT_EQ(Attempt(0, ana.email, ana.password).status, 200);
    db().Exec("UPDATE signin_throttle SET attempts = '{}'");

    // Wrong guesses count against the account: after five, the change and the sign-in both wait.
    for (int i = 0; i < 5; ++i) {
        HttpResponse r = change("wrong-" + std::to_string(i));
        EXPECT_EQ(r.status, 500) << i << ": " << r.Describe();
        EXPECT_EQ(r.Json().at("error"), "current password is incorrect") << i;
    }
    EXPECT_EQ(BackOff(ana.email), 1);
    Hold();
    expect_waits(change(ana.password), 1 + 3600, "after five failures");
    ExpectThrottled(Attempt(1, ana.email, ana.password), 1 + 3600, "the sign-in shares the account's throttle");

    // Once the wait is over the right password changes it and forgets the failures.
    Release();
    HttpResponse changed = change(ana.password);
    EXPECT_EQ(changed.status, 200) << changed.Describe();
    EXPECT_EQ(db().Count("SELECT count(*) FROM signin_throttle WHERE key = " + key_of_ana, {ana.email}), 0);
    EXPECT_EQ(Attempt(0, ana.email, "Another-pass-2").status, 200);
}

class SigninAddressThrottleTest : public SigninThrottleTest {
protected:
    void SetUp() override {
        config_ = {{"auth.address-max-failures", "4"},
                   {"auth.email-max-failures", "0"},
                   {"auth.trusted-proxies", YamlQuote("127.0.0.1, ::1")}};
        SigninThrottleTest::SetUp();
    }
};

TEST_F(SigninAddressThrottleTest, PerClientAddressCountsOnlyFailures) {
    CreatedUser ana = CreateUser(db());
    const Headers office = {{"X-Forwarded-For", "203.0.113.7"}};
    const Headers elsewhere = {{"X-Forwarded-For", "198.51.100.9, 203.0.113.7"}};
    // Sign-ins that succeed never count: a whole office behind one address.
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Attempt(i, ana.email, ana.password, office).status, 200) << i;
    // Failures for any e-mail address count against the client address, on both processes.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Attempt(i, UniqueEmail(), "wrong", office).status, 401) << i;
    ExpectThrottled(Attempt(4, ana.email, ana.password, office), 900, "the address is spent");
    // The trusted proxy's report tells clients apart: the right-most untrusted hop is the client.
    EXPECT_EQ(Attempt(5, ana.email, ana.password, elsewhere).status, 429);
    EXPECT_EQ(Attempt(5, ana.email, ana.password, {{"X-Forwarded-For", "198.51.100.9"}}).status, 200);
    EXPECT_EQ(db().Count("SELECT failures FROM signin_throttle WHERE key = 'addr:203.0.113.7'"), 4);

    Pass(600);
    ExpectThrottled(Attempt(6, ana.email, ana.password, office), 300, "the window runs from its first failure");
    Pass(300);
    EXPECT_EQ(Attempt(7, ana.email, ana.password, office).status, 200);
}

TEST_F(SigninAddressThrottleTest, ConcurrentFailuresOnTwoProcessesAllCount) {
    std::vector<std::future<int>> attempts;
    for (int i = 0; i < 12; ++i) {
        attempts.push_back(std::async(std::launch::async, [this, i] {
            return Attempt(i, UniqueEmail(), "wrong", {{"X-Forwarded-For", "192.0.2.1"}}).status;
        }));
    }
    int counted = 0;
    for (auto& f : attempts) {
        int status = f.get();
        EXPECT_TRUE(status == 401 || status == 429) << status;
        counted += status == 401;
    }
    // Every admitted failure is counted however the two processes interleave.
    EXPECT_EQ(db().Count("SELECT failures FROM signin_throttle WHERE key = 'addr:192.0.2.1'"), counted);
    EXPECT_GE(counted, 4);
}

class SigninUntrustedPeerTest : public SigninThrottleTest {
protected:
    void SetUp() override {
        config_ = {{"auth.address-max-failures", "2"}, {"auth.email-max-failures", "0"}};
        SigninThrottleTest::SetUp();
    }
};

TEST_F(SigninUntrustedPeerTest, ForwardedForFromAnUntrustedPeerIsIgnored) {
    CreatedUser ana = CreateUser(db());
    EXPECT_EQ(Attempt(0, UniqueEmail(), "x", {{"X-Forwarded-For", "198.51.100.1"}}).status, 401);
    EXPECT_EQ(Attempt(1, UniqueEmail(), "x", {{"X-Forwarded-For", "198.51.100.2"}}).status, 401);
    ExpectThrottled(Attempt(2, ana.email, ana.password, {{"X-Forwarded-For", "198.51.100.3"}}), 900,
                    "the socket's address counts");
    EXPECT_EQ(db().Count("SELECT count(*) FROM signin_throttle"), 1);
}

// ---- bcrypt pool ----

class PasswordCheckPoolTest : public ServerTest {
protected:
    ServerOptions Options() override {
        return ServerOptions{.config = {{"auth.bcrypt-threads", "1"}, {"auth.bcrypt-queue-per-thread", "0"}}};
    }
};

// One slot: a sign-in held inside it (by a lock on the throttle table) makes the next one 503 at once,
// while routes without a password check answer.
TEST_F(PasswordCheckPoolTest, AFullQueueAnswers503WhileOtherRoutesAnswer) {
    CreatedUser ana = CreateUser(db());
    HttpClient authed = ClientFor(ana);
    TableLock locker(db(), "signin_throttle", "EXCLUSIVE");
    ASSERT_TRUE(locker.held()) << locker.error();

    auto held = std::async(std::launch::async, [this, &ana] {
        HttpClient c = server().Client();
        return Login(c, ana.email, "wrong");
    });
    // Only this database's wait on the table counts: other tests' databases share the cluster's lock table.
    const auto waiting = [&] {
        return db().Count(
                   "SELECT count(*) FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                   "WHERE NOT l.granted AND c.relname = 'signin_throttle' "
                   "AND l.database = (SELECT oid FROM pg_database WHERE datname = current_database())") > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!waiting() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waiting()) << "the sign-in never reached the locked table";

    HttpClient other = server().Client();
    HttpResponse refused = Login(other, ana.email, ana.password);
    EXPECT_EQ(refused.status, 503) << refused.Describe();
    EXPECT_EQ(refused.body, AuthError("Service unavailable", 503));
    HttpResponse change =
        authed.Put("/api/v1/users/" + ana.id + "/password",
                   json::object{{"current_password", ana.password}, {"new_password", "Another-pass-2"}});
    EXPECT_EQ(change.status, 503) << change.Describe();
    EXPECT_EQ(change.Json(), (json::object{{"error", "Service unavailable"}, {"message", ""}, {"code", 503}}));
    EXPECT_EQ(authed.Get("/api/v1/master/labels").status, 200);
    EXPECT_EQ(authed.Get("/api/v1/users/profile").status, 200);

    locker.Release();
    EXPECT_EQ(held.get().status, 401);
    EXPECT_EQ(Login(other, ana.email, ana.password).status, 200) << "the slot is free again";
}

// ---- list cap ----

class ListCapTest : public ServerTest {};

TEST_F(ListCapTest, LetterListLimitIsCappedAndReported) {
    CreatedUser ana = CreateUser(db());
    HttpClient c = ClientFor(ana);
    struct Case {
        std::string limit;
        std::int64_t applied;
    } cases[] = {{"1000000", 1000}, {"1001", 1000}, {"1000", 1000}, {"999", 999}, {"0", 10}};
    for (const auto& tc : cases) {
        HttpResponse r = c.Get("/api/v1/letters/incoming?limit=" + tc.limit);
        ASSERT_EQ(r.status, 200) << r.Describe();
        EXPECT_EQ(r.Json().at("data").at("pagination").at("limit").as_int64(), tc.applied) << tc.limit;
    }
}

}  // namespace
}  // namespace kelvora::itest
