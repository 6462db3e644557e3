#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/database.hpp"
#include "integration/support/fiber_thread.hpp"
#include "integration/support/pg.hpp"
#include "integration/support/tcp_relay.hpp"
#include "internal/db/conninfo.hpp"
#include "internal/db/pool.hpp"
#include "internal/db/transaction.hpp"
#include "internal/util/blocking.hpp"
#include "internal/util/fiber.hpp"

// Look-ups of host names (not of numeric addresses), counted by standing in for the C library's getaddrinfo:
// libpq resolves its host inside PQconnectStart, where no other sign of it shows.
namespace {
std::atomic<int> g_names_looked_up{0};
std::atomic<int> g_names_looked_up_on_socket_threads{0};
}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    using Real = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
    unsigned char addr[sizeof(in6_addr)];
    if (node != nullptr && inet_pton(AF_INET, node, addr) != 1 && inet_pton(AF_INET6, node, addr) != 1) {
        ++g_names_looked_up;
        if (kelvora::blocking::OnSocketThread()) ++g_names_looked_up_on_socket_threads;
    }
    return real(node, service, hints, res);
}

namespace kelvora {
namespace {

using itest::AdvisoryLock;
using itest::FiberThread;
using itest::TestEnv;

// Each call to Pool gives a new, separate pool over the suite's database, so counts from Stats()
// start fresh in each test. A test that needs other limits changes a copy of PoolOptions and
// passes it in.
class PoolTest : public itest::DatabaseSuiteTest {
protected:
    static std::unique_ptr<Postgres> Pool(PostgresOptions o) { return std::make_unique<Postgres>(std::move(o)); }
    static std::unique_ptr<Postgres> Pool() { return Pool(itest::PoolOptions(*db_)); }
};

// The test keeps the flag and hands out ctx; cancelling the flag reaches a call already running
// with that context. The flag must stay declared before ctx, because members are initialised in
// declaration order and ctx is built from it.
struct CancellableContext {
    std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>();
    Context ctx = Context::WithCancel(flag);
};

// Spins (without a time bound) until the condition holds.
template <class F>
void Eventually(F condition) {
    while (!condition()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Feeds the built string to libpq's own parser and compares what comes out, so the test depends on
// the meaning of the quoting and not on its exact form.
TEST(ConninfoTest, QuotesValuesAndPassesTimeZoneAsOption) {
    struct Case {
        std::string value;
    };
    // Each value needs more care than the one before: a space ends an unquoted value, and a quote
    // or backslash must be escaped inside a quoted one. In the last case an unescaped quote would
    // end the value early and leave the rest to be read as further settings.
    const Case cases[] = {{"plain"}, {"with space"}, {"it's"}, {"back\\slash"}, {"'; host=evil"}};
    for (const auto& c : cases) {
        std::string info = LibpqConninfo("db.local", "5433", c.value, "u", c.value, "disable", "Asia/Jakarta");
        char* err = nullptr;
        // The parser returns null for a malformed string and puts the reason in err, so the
        // assertion below must come before the loop.
        PQconninfoOption* opts = PQconninfoParse(info.c_str(), &err);
        ASSERT_NE(opts, nullptr) << (err ? err : "") << " for " << info;
        std::map<std::string, std::string> got;
        // The array ends at an entry with a null keyword. Options that are not set have a null
        // val, which must not be turned into a std::string.
        for (auto* o = opts; o->keyword != nullptr; ++o) {
            if (o->val != nullptr) got[o->keyword] = o->val;
        }
        // The map holds copies of the strings, so the options can be freed before the checks.
        PQconninfoFree(opts);
        EXPECT_EQ(got["host"], "db.local");
        EXPECT_EQ(got["port"], "5433");
        EXPECT_EQ(got["dbname"], c.value);
        EXPECT_EQ(got["password"], c.value);
        EXPECT_EQ(got["sslmode"], "disable");
        EXPECT_EQ(got["options"], "-c TimeZone=Asia/Jakarta");
        // TimeZone is a server setting and no libpq keyword, so it has to travel inside options.
        // Here count is used because operator[] would add the key it looks for.
        EXPECT_EQ(got.count("TimeZone"), 0u);
    }
    // Empty parts are left to libpq's defaults.
    EXPECT_EQ(LibpqConninfo("h", "", "d", "u", "", "", ""), "host='h' dbname='d' user='u'");
}

// The string connections open with: every host name followed by its addresses as `hostaddr`, one entry per
// address, with the per-host ports repeated alongside; socket directories and addresses pass as they are, and
// a string without names is left alone.
TEST(ConninfoTest, HostNamesTravelWithTheirAddresses) {
    auto parsed = [](const std::string& info) {
        char* err = nullptr;
        PQconninfoOption* opts = PQconninfoParse(info.c_str(), &err);
        std::map<std::string, std::string> got;
        for (auto* o = opts; o != nullptr && o->keyword != nullptr; ++o) {
            if (o->val != nullptr) got[o->keyword] = o->val;
        }
        PQconninfoFree(opts);
        if (err != nullptr) PQfreemem(err);
        return got;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

    const std::string plain = "host='127.0.0.1,/var/run/postgresql' port='5432' dbname='d'";
    db_detail::Resolver untouched(plain);
    EXPECT_EQ(untouched.Conninfo({}, deadline).value(), plain);

    db_detail::Resolver named("host='localhost,/tmp' port='5433,5434' dbname='d'");
    auto info = named.Conninfo({}, deadline);
    ASSERT_TRUE(info) << info.error().message();
    auto got = parsed(*info);
    EXPECT_EQ(got["dbname"], "d");
    std::vector<std::string> hosts;
    std::vector<std::string> addrs;
    std::vector<std::string> ports;
    for (auto [field, out] : {std::pair{"host", &hosts}, std::pair{"hostaddr", &addrs}, std::pair{"port", &ports}}) {
        std::stringstream list(got[field] + ",");
        for (std::string item; std::getline(list, item, ',');) out->push_back(item);
    }
    ASSERT_GE(hosts.size(), 2u) << *info;
    ASSERT_EQ(addrs.size(), hosts.size()) << *info;
    ASSERT_EQ(ports.size(), hosts.size()) << *info;
    for (std::size_t i = 0; i + 1 < hosts.size(); ++i) {
        EXPECT_EQ(hosts[i], "localhost");
        EXPECT_TRUE(addrs[i] == "127.0.0.1" || addrs[i] == "::1") << addrs[i];
        EXPECT_EQ(ports[i], "5433");
    }
    EXPECT_EQ(hosts.back(), "/tmp");
    EXPECT_EQ(addrs.back(), "");
    EXPECT_EQ(ports.back(), "5434");
}

TEST_F(PoolTest, SessionsRunInTheConfiguredTimeZone) {
    auto pool = Pool();
    auto rows = pool->Exec({}, "SHOW TimeZone");
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(rows->Text(0, 0), "Asia/Jakarta");
}

// Sends each value as a parameter and lets the server cast it to text, so the expected strings are
// the server's reading of the parameter and not the client's own formatting.
TEST_F(PoolTest, ParametersRoundTrip) {
    auto pool = Pool();
    const Uuid id = NewUuid();
    const Time t = Time(std::chrono::microseconds(1767225600123456));  // 2026-01-01T00:00:00.123456Z
    struct Case {
        const char* sql;
        ParamValue param;
        std::optional<std::string> want;  // nullopt: SQL NULL
    };
    // The time is midnight UTC, which a session in Asia/Jakarta prints as 07:00 with +07 and all
    // six decimals. The bigint is -(2^53 + 1), which a double cannot hold, so a detour through
    // floating point would change its last digit. An absent string must arrive as NULL and an
    // empty one as ''.
    const Case cases[] = {
        {"SELECT $1::uuid::text", Param(id), UuidText(id)},
        {"SELECT $1::timestamptz::text", Param(t), "2026-01-01 07:00:00.123456+07"},
        {"SELECT $1::boolean::text", Param(true), "true"},
        {"SELECT $1::boolean::text", Param(false), "false"},
        {"SELECT $1::bigint::text", Param(std::int64_t{-9007199254740993}), "-9007199254740993"},
        {"SELECT $1::text", Param(std::optional<std::string>()), std::nullopt},
        {"SELECT $1::text", Param(std::optional<std::string>("")), ""},
        {"SELECT $1::text", Param("é ünïcødé"), "é ünïcødé"},
    };
    for (const auto& c : cases) {
        auto rows = pool->Exec({}, c.sql, {c.param});
        ASSERT_TRUE(rows) << c.sql << ": " << rows.error().message();
        // Reading into an optional keeps NULL apart from the empty string, which the last cases
        // rely on.
        auto got = rows->Get<std::optional<std::string>>(0, 0);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c.want) << c.sql;
    }
    // Typed readers.
    auto rows = pool->Exec({}, "SELECT $1::uuid, $2::timestamptz, true, 42::bigint, NULL::text, NULL::uuid",
                           {Param(id), Param(t)});
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows->Get<Uuid>(0, 0), id);
    EXPECT_EQ(*rows->Get<Time>(0, 1), t);
    EXPECT_EQ(*rows->Get<bool>(0, 2), true);
    EXPECT_EQ(*rows->Get<std::int64_t>(0, 3), 42);
    // Read into a plain type, NULL becomes that type's empty value: "" for a string here and
    // kNilUuid for a uuid below. Callers that must tell NULL apart ask for an optional.
    EXPECT_EQ(*rows->Get<std::string>(0, 4), "");
    EXPECT_EQ(*rows->Get<std::optional<Uuid>>(0, 5), std::nullopt);
    EXPECT_EQ(*rows->Get<Uuid>(0, 5), kNilUuid);
    EXPECT_FALSE(rows->Get<Uuid>(0, 2));  // "t" is no uuid
    // The zero time comes back in the zone's old local mean time offset (+07:07:12).
    auto zero = pool->Exec({}, "SELECT $1::timestamptz", {Param(kZeroTime)});
    ASSERT_TRUE(zero);
    // A reader that took just hours and minutes from the offset +07:07:12 would come out 12
    // seconds off.
    EXPECT_EQ(*zero->Get<Time>(0, 0), kZeroTime) << zero->Text(0, 0);
}

// In the text form of a Postgres array these elements are the awkward ones: a bare NULL means a
// null element, outer spaces are trimmed, and commas, braces, quotes and backslashes are syntax.
TEST_F(PoolTest, ArrayParameterKeepsEveryElement) {
    auto pool = Pool();
    const std::vector<std::string> items = {"a",       "",         "NULL",        "with,comma",
                                            "{brace}", "quote\"d", "back\\slash", " sp "};
    // The ordinality column gives each element its place in the array, and sorting by it lets row
    // i be compared with items[i].
    auto rows =
        pool->Exec({}, "SELECT x FROM unnest($1::text[]) WITH ORDINALITY AS u(x, n) ORDER BY n", {ArrayParam(items)});
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), static_cast<int>(items.size()));
    for (int i = 0; i < rows->size(); ++i) {
        // Tells the four letters NULL from a null element.
        EXPECT_FALSE(rows->IsNull(i, 0));
        EXPECT_EQ(rows->Text(i, 0), items[static_cast<std::size_t>(i)]);
    }
    const std::vector<Uuid> ids = {NewUuid(), NewUuid()};
    // The two ids become two rows and just ids[1] is in the other array, so the count is 1. The
    // type of $1 has no cast and is inferred from the comparison with a uuid.
    auto any = pool->Exec({}, "SELECT count(*) FROM unnest($2::uuid[]) AS u(id) WHERE id = ANY($1)",
                          {ArrayParam(std::vector<Uuid>{ids[1]}), ArrayParam(ids)});
    ASSERT_TRUE(any) << any.error().message();
    EXPECT_EQ(*any->Get<std::int64_t>(0, 0), 1);
}

TEST_F(PoolTest, UniqueViolationIsOneLineWithSqlstate) {
    auto pool = Pool();
    // A new code for each run keeps the first insert from meeting a row left by an earlier one.
    // The two names differ, so the code alone clashes.
    const std::string code = "role-" + UuidText(NewUuid());
    const char* sql = "INSERT INTO roles (name, code) VALUES ($1, $2)";
    ASSERT_TRUE(pool->Exec({}, sql, {Param("a"), Param(code)}));
    auto second = pool->Exec({}, sql, {Param("b"), Param(code)});
    ASSERT_FALSE(second);
    // For this error Postgres also sends a detail line naming the key. The message holds just the
    // primary text and the SQLSTATE, on one line.
    EXPECT_EQ(second.error().message(),
              "ERROR: duplicate key value violates unique constraint \"roles_code_key\" (SQLSTATE 23505)");
    EXPECT_EQ(second.error().kind(), ErrorKind::kDatabase);
    EXPECT_TRUE(second.error().IsUniqueViolation());
    EXPECT_FALSE(second.error().IsConnectionFailure());
    // The connection that reported it is fine.
    EXPECT_TRUE(pool->Exec({}, "SELECT 1"));
}

TEST_F(PoolTest, NulByteInTextIsADatabaseError) {
    auto pool = Pool();
    // The length 3 is needed: built from the bare literal, the string would stop at the NUL and
    // hold just "a". A NUL also ends a text parameter in libpq, so the value has to be refused and
    // not cut short.
    auto r = pool->Exec({}, "SELECT $1::text", {Param(std::string("a\0b", 3))});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kDatabase);
    EXPECT_EQ(r.error().sqlstate(), "22021");
    EXPECT_EQ(r.error().message().find('\n'), std::string::npos);
    EXPECT_TRUE(pool->Exec({}, "SELECT 1"));
}

TEST_F(PoolTest, IdleConnectionsAreKeptUpToMaxIdle) {
    struct Case {
        int max_idle;
        bool same_backend;
        int idle_after;
    };
    // With max_idle 0 the connection is closed after the first statement, so the second one meets
    // another backend and nothing stays open. With max_idle 1 the first connection is kept and
    // serves both.
    for (const Case c : {Case{0, false, 0}, Case{1, true, 1}}) {
        auto options = itest::PoolOptions(*db_);
        options.max_idle = c.max_idle;
        auto pool = Pool(options);
        auto first = pool->Exec({}, "SELECT pg_backend_pid()");
        auto second = pool->Exec({}, "SELECT pg_backend_pid()");
        ASSERT_TRUE(first && second);
        EXPECT_EQ(first->Text(0, 0) == second->Text(0, 0), c.same_backend) << "max_idle " << c.max_idle;
        EXPECT_EQ(pool->Stats().idle, c.idle_after);
        // Open counts idle connections as well as those in use; with no statement running the two
        // numbers agree.
        EXPECT_EQ(pool->Stats().open, c.idle_after);
    }
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsReplaced) {
    auto options = itest::PoolOptions(*db_);
    options.max_lifetime_seconds = 1;
    auto pool = Pool(options);
    auto first = pool->Exec({}, "SELECT pg_backend_pid()");
    auto again = pool->Exec({}, "SELECT pg_backend_pid()");
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->Text(0, 0), again->Text(0, 0));
    // Reused until its lifetime ends, then replaced: the same session answers until another one does.
    const std::string opened(first->Text(0, 0));
    Eventually([&] {
        auto later = pool->Exec({}, "SELECT pg_backend_pid()");
        EXPECT_TRUE(later) << later.error().message();
        return !later || later->Text(0, 0) != opened;
    });
    EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, ExhaustedPoolMakesRequestsWaitAndCancelledWaitersGiveUp) {
    auto options = itest::PoolOptions(*db_);
    options.max_open = 1;
    auto pool = Pool(options);
    // Takes the single connection that max_open allows, so the Exec calls below have to queue
    // until it is released.
    auto held = pool->Acquire({});
    ASSERT_TRUE(held);

    CancellableContext cancelled;
    auto gives_up = std::async(std::launch::async, [&] { return pool->Exec(cancelled.ctx, "SELECT 1"); });
    // Cancelling before the call has queued would test a context that was cancelled from the
    // start, so the test waits for the pool to count a waiter.
    Eventually([&] { return pool->Stats().waiting == 1; });
    cancelled.flag->Cancel();
    auto r = gives_up.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);

    auto waits = std::async(std::launch::async, [&] { return pool->Exec({}, "SELECT 2"); });
    Eventually([&] { return pool->Stats().waiting == 1; });
    // The waiter has not made the pool open a connection beyond max_open.
    EXPECT_EQ(pool->Stats().open, 1);
    // Gives the connection back, which lets the waiter run. The open count stays 1 afterwards
    // because the same connection serves it.
    held->Release();
    auto served = waits.get();
    ASSERT_TRUE(served) << served.error().message();
    EXPECT_EQ(served->Text(0, 0), "2");
    EXPECT_EQ(pool->Stats().open, 1);
}

TEST_F(PoolTest, WaitForAConnectionIsBounded) {
    auto options = itest::PoolOptions(*db_);
    options.max_open = 1;
    options.acquire_timeout = std::chrono::milliseconds(50);
    auto pool = Pool(options);
    auto held = pool->Acquire({});
    ASSERT_TRUE(held);
    // The held connection is never released during this call, so it can end just by the 50 ms
    // acquire limit.
    auto r = pool->Exec({}, "SELECT 1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "database pool exhausted");
    // A waiter that gave up must take itself off the count, or later readings would show a queue
    // that is not there.
    EXPECT_EQ(pool->Stats().waiting, 0);
}

TEST_F(PoolTest, CancellationStopsARunningStatement) {
    auto pool = Pool();
    CancellableContext req;
    const std::string marker = "cancel-" + UuidText(NewUuid());
    auto running = std::async(std::launch::async,
                              [&] { return pool->Exec(req.ctx, "SELECT pg_sleep(60), $1::text", {Param(marker)}); });
    // Polls over the suite's own connection until the server reports the sleep as running, so the
    // cancellation meets a statement in progress. The polling query begins with SELECT count and
    // does not match its own pattern.
    Eventually([&] {
        return db_->Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(60)%' "
                   "AND datname = current_database()") > 0;
    });
    req.flag->Cancel();
    auto r = running.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
    // The connection went back to the pool in a usable state.
    EXPECT_EQ(pool->Stats().idle, 1);
    auto next = pool->Exec({}, "SELECT 1");
    EXPECT_TRUE(next) << next.error().message();
    // Still one connection: the statement after the cancellation reused the one that was cancelled
    // and did not open a second.
    EXPECT_EQ(pool->Stats().open, 1);
    // A context cancelled beforehand sends nothing.
    EXPECT_EQ(pool->Exec(req.ctx, "SELECT 1").error().kind(), ErrorKind::kCancelled);
}

// The limit is enforced by the server, so the caller gets the server's own error with SQLSTATE
// 57014 and not the kCancelled kind that a cancelled context gives.
TEST_F(PoolTest, StatementTimeLimitEndsALongStatement) {
    auto options = itest::PoolOptions(*db_);
    options.statement_timeout = std::chrono::milliseconds(100);
    auto pool = Pool(options);
    auto r = pool->Exec({}, "SELECT pg_sleep(30)");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");
    EXPECT_TRUE(pool->Exec({}, "SELECT 1"));
}

TEST_F(PoolTest, TerminatedConnectionIsReplaced) {
    auto pool = Pool();
    auto pid = pool->Exec({}, "SELECT pg_backend_pid()");
    ASSERT_TRUE(pid);
    const std::string old_pid(pid->Text(0, 0));
    db_->Exec("SELECT pg_terminate_backend($1::int)", {old_pid});
    // pg_terminate_backend just sends a signal and returns. Without this wait the next statement
    // could still find the old backend alive.
    Eventually([&] { return db_->Count("SELECT count(*) FROM pg_stat_activity WHERE pid = $1::int", {old_pid}) == 0; });
    auto next = pool->Exec({}, "SELECT pg_backend_pid()");
    // The caller sees no error from the dead idle connection; the pool replaces it before the
    // statement runs.
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_NE(next->Text(0, 0), old_pid);
}

TEST_F(PoolTest, OpenPostgresFailsOnUnreachableServer) {
    auto options = itest::PoolOptions(*TestEnv::Get(), "postgres");
    // Points at port 1 on the loopback address, where no server is expected, so the connection is
    // refused at once.
    options.conninfo = LibpqConninfo("127.0.0.1", "1", "postgres", "kelvora", "", "disable", "Asia/Jakarta");
    auto pool = OpenPostgres(options);
    ASSERT_FALSE(pool);
    EXPECT_TRUE(pool.error().IsConnectionFailure());
    // libpq spreads a failed connection over several lines of text; callers get one line, and it
    // must not be empty.
    EXPECT_EQ(pool.error().message().find('\n'), std::string::npos);
    EXPECT_FALSE(pool.error().message().empty());
}

// Statements sent together in one round trip keep the outcomes they would have one by one: a failing
// one leaves the others alone, and the connection stays usable and prepared for the next time.
TEST_F(PoolTest, StatementsSentTogetherKeepTheirOwnOutcomes) {
    auto pool = Pool();
    // The two failures, a division by zero and a NUL in text, sit in the middle, so the statements
    // after them show that neither failure carries over. The pid query gives 1 since it counts its
    // own backend.
    const std::vector<Statement> statements{
        {"SELECT $1::int + 1", {Param(41)}},
        {"SELECT 1 / $1::int", {Param(0)}},
        {"SELECT $1::text", {Param(std::string("a\0b", 3))}},
        {"SELECT count(*) FROM pg_stat_activity WHERE pid = pg_backend_pid()", {}},
        {"SELECT current_setting('TimeZone')", {}},
    };
    // The second round repeats the batch on the connection that the first one used, so anything
    // the failures had left behind there would show up.
    for (int round = 0; round < 2; ++round) {
        auto results = pool->ExecAll({}, statements);
        ASSERT_EQ(results.size(), statements.size());
        ASSERT_TRUE(results[0]) << results[0].error().message();
        EXPECT_EQ(results[0]->Text(0, 0), "42");
        ASSERT_FALSE(results[1]);
        EXPECT_EQ(results[1].error().message(), "ERROR: division by zero (SQLSTATE 22012)");
        ASSERT_FALSE(results[2]);
        EXPECT_EQ(results[2].error().sqlstate(), "22021");
        ASSERT_TRUE(results[3]) << results[3].error().message();
        EXPECT_EQ(results[3]->Text(0, 0), "1");
        ASSERT_TRUE(results[4]) << results[4].error().message();
        EXPECT_EQ(results[4]->Text(0, 0), "Asia/Jakarta");
        // One connection carried the whole batch and went back to the pool despite the two
        // failures in it.
        EXPECT_EQ(pool->Stats().open, 1) << "round " << round;
        EXPECT_EQ(pool->Stats().idle, 1) << "round " << round;
    }
    EXPECT_EQ(pool->Exec({}, "SELECT 7")->Text(0, 0), "7");
}

// A request's first read after the guard's look-up takes the result of the read that went with the
// look-up only when it is the same statement with the same parameters, and never after a statement of
// its own; only reads go ahead.
TEST_F(PoolTest, AReadSentAheadAnswersOnlyTheSameFirstRead) {
    auto pool = Pool();
    ASSERT_TRUE(pool->Exec({}, "CREATE TABLE ahead (v int)"));
    ASSERT_TRUE(pool->Exec({}, "INSERT INTO ahead VALUES (1)"));
    const std::string_view read = "SELECT v FROM ahead WHERE v > $1::int";
    auto set = [&](int v) { ASSERT_TRUE(pool->Exec({}, "UPDATE ahead SET v = $1::int", {Param(v)})); };
    ReadAheadPlan plan;
    // One request: the look-up, then whatever changes the table from outside, then the handler's part.
    auto request = [&](const std::function<void()>& meanwhile, const std::function<void(const Context&)>& handler) {
        auto ahead = std::make_shared<ReadAhead>(plan);
        auto looked_up = pool->Read(WithReadAhead({}, ahead), "SELECT $1::int", {Param(7)});
        ASSERT_TRUE(looked_up) << looked_up.error().message();
        EXPECT_EQ(looked_up->Text(0, 0), "7");
        meanwhile();
        handler(WithReadAhead({}, ahead));
    };
    auto value = [&](const Context& ctx, int above = 0) {
        auto rows = pool->Read(ctx, read, {Param(above)});
        EXPECT_TRUE(rows) << rows.error().message();
        return rows && !rows->empty() ? std::string(rows->Text(0, 0)) : std::string("none");
    };
    const auto nothing = [] {};

    // Learnt from the first request, confirmed by the second; both read afresh.
    request([&] { set(2); }, [&](const Context& ctx) { EXPECT_EQ(value(ctx), "2"); });
    request([&] { set(3); }, [&](const Context& ctx) { EXPECT_EQ(value(ctx), "3"); });
    // Now the read goes with the look-up: a change after it is not seen by the first read, only by the next.
    request([&] { set(4); },
            [&](const Context& ctx) {
                EXPECT_EQ(value(ctx), "3");
                EXPECT_EQ(value(ctx), "4");
            });
    // Other parameters, or a statement of the request's own first: read afresh.
    request([&] { set(5); }, [&](const Context& ctx) { EXPECT_EQ(value(ctx, -1), "5"); });
    for (int i = 0; i < 2; ++i) request(nothing, [&](const Context& ctx) { EXPECT_EQ(value(ctx), "5"); });
    request(nothing, [&](const Context& ctx) {
        ASSERT_TRUE(pool->Exec(ctx, "UPDATE ahead SET v = 6"));
        EXPECT_EQ(value(ctx), "6");
    });
    // A first statement that is not a read is never sent ahead, and the route forgets the read.
    EXPECT_EQ(plan.Next().read, nullptr);
    request(nothing, [&](const Context& ctx) { EXPECT_EQ(value(ctx), "6"); });
    EXPECT_TRUE(plan.Next().read);
}

// Each statement sent together has its own time limit; a cancelled request stops all of them and the
// pool goes on working.
TEST_F(PoolTest, TimeLimitAndCancellationOfStatementsSentTogether) {
    auto options = itest::PoolOptions(*db_);
    options.statement_timeout = std::chrono::milliseconds(100);
    auto limited = Pool(options);
    // The sleep uses up its own 100 ms and fails, while the statement behind it starts with a
    // limit of its own and succeeds.
    auto timed = limited->ExecAll({}, std::vector<Statement>{{"SELECT pg_sleep(30)", {}}, {"SELECT 1", {}}});
    ASSERT_FALSE(timed[0]);
    EXPECT_EQ(timed[0].error().message(), "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");
    ASSERT_TRUE(timed[1]) << timed[1].error().message();
    EXPECT_EQ(timed[1]->Text(0, 0), "1");

    auto pool = Pool();
    CancellableContext req;
    const std::string marker = "cancel-" + UuidText(NewUuid());
    auto running = std::async(std::launch::async, [&] {
        return pool->ExecAll(req.ctx, std::vector<Statement>{{"SELECT pg_sleep(60), $1::text", {Param(marker)}},
                                                             {"SELECT pg_sleep(60), $1::text", {Param(marker)}},
                                                             {"SELECT 1", {}}});
    });
    Eventually([&] {
        return db_->Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(60)%' "
                   "AND datname = current_database()") > 0;
    });
    req.flag->Cancel();
    auto results = running.get();
    ASSERT_EQ(results.size(), 3u);
    // The quick third statement is reported as cancelled too: it stood behind the sleeps and never
    // got its turn. There is a result for each statement, so callers can index by position.
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
    }
    auto next = pool->Exec({}, "SELECT 1");
    EXPECT_TRUE(next) << next.error().message();
    // With a context cancelled beforehand the batch still gives one result per statement, and the
    // second carries the error as well.
    EXPECT_EQ(pool->ExecAll(req.ctx, std::vector<Statement>{{"SELECT 1", {}}, {"SELECT 2", {}}})[1].error().kind(),
              ErrorKind::kCancelled);
}

// ---- A private cluster that the test stops and starts ----

int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 asks the kernel to choose a free port. getsockname then reads the choice back, and
    // closing the socket leaves the port for the cluster to bind.
    addr.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// A server owned by one test, so stopping it disturbs no other. The constructor creates a data
// directory and starts the server through the script; ok() must be checked before use. The
// destructor stops the server before deleting its directory, and uses the error_code overload so
// that a failed delete does not throw.
class PrivateCluster {
public:
    explicit PrivateCluster(const TestEnv& env)
        : script_(env.source_dir + "/scripts/pg-cluster"), port_(FreePort()), password_("pw-" + UuidText(NewUuid())) {
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/kelvora-pgrestart-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ok_ = Run("start " + dir_ + " " + std::to_string(port_) + " " + password_);
    }
    ~PrivateCluster() {
        Run("stop " + dir_ + " immediate");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ok() const { return ok_; }
    bool Stop() { return Run("stop " + dir_); }
    // Passes the directory alone. Port and password were given at the first start, and Conninfo()
    // keeps using them, so a pool opened before the stop fits the restarted server.
    bool Start() { return Run("start " + dir_); }
    std::string Conninfo() const {
        return LibpqConninfo("127.0.0.1", std::to_string(port_), "postgres", "kelvora", password_, "disable",
                             "Asia/Jakarta");
    }

private:
    bool Run(const std::string& args) const {
        // Counts as success just when the script exits with 0. The script path is quoted but args
        // is split by the shell, so values put into it must be free of spaces and shell
        // characters. Standard output is dropped; errors still show.
        return std::system(("'" + script_ + "' " + args + " >/dev/null").c_str()) == 0;
    }

    std::string script_;
    int port_;
    std::string password_;
    std::string dir_;
    bool ok_ = false;
};

TEST_F(PoolTest, PoolRecoversAfterServerRestart) {
    const TestEnv& env = *TestEnv::Get();
    if (!std::filesystem::exists(env.source_dir + "/scripts/pg-cluster"))
        GTEST_SKIP() << "scripts/pg-cluster not found";
    PrivateCluster cluster(env);
    ASSERT_TRUE(cluster.ok());
    PostgresOptions options;
    options.conninfo = cluster.Conninfo();
    options.max_idle = 2;
    auto opened = OpenPostgres(options);
    ASSERT_TRUE(opened) << opened.error().message();
    Postgres& pool = **opened;
    auto held = pool.Acquire({});  // in use while the server goes away
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->Exec({}, "SELECT 1"));
    // The held connection is in use, so this opens a second one. The pool then has one of each
    // kind when the server stops.
    ASSERT_TRUE(pool.Exec({}, "SELECT 1"));  // leaves an idle connection

    ASSERT_TRUE(cluster.Stop());
    // The idle connection is dead and a new one cannot be opened, so the caller must get a
    // connection failure.
    auto down = pool.Exec({}, "SELECT 1");
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().IsConnectionFailure()) << down.error().message();
    EXPECT_EQ(down.error().message().find('\n'), std::string::npos) << down.error().message();
    auto broken = held->Exec({}, "SELECT 1");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().IsConnectionFailure()) << broken.error().message();
    EXPECT_EQ(broken.error().message().find('\n'), std::string::npos) << broken.error().message();
    for (const auto& r : pool.ExecAll({}, std::vector<Statement>{{"SELECT 1", {}}, {"SELECT 2", {}}})) {
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().IsConnectionFailure()) << r.error().message();
    }
    // Released after it broke, so it has to be closed and not put among the idle ones.
    held->Release();
    EXPECT_EQ(pool.Stats().open, 0);  // broken connections are never pooled

    ASSERT_TRUE(cluster.Start());
    // The same pool object serves again once the server is back; nothing was reopened by hand.
    auto up = pool.Exec({}, "SELECT 1");
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->Text(0, 0), "1");
    auto both = pool.ExecAll({}, std::vector<Statement>{{"SELECT 1", {}}, {"SELECT 2", {}}});
    ASSERT_TRUE(both[1]) << both[1].error().message();
    EXPECT_EQ(both[1]->Text(0, 0), "2");
}

// ---- the pool on fibers: the same waits suspend a fiber and leave its thread to others ----

class FiberPoolTest : public PoolTest {
protected:
    // A pool of one connection: a second request waits for it.
    static PostgresOptions OneConnection() {
        auto options = itest::PoolOptions(*db_);
        options.max_open = 1;
        options.max_idle = 1;
        return options;
    }
    // Statements of this database waiting for a lock.
    long long LockWaits() {
        return db_->Count(
            "SELECT count(*) FROM pg_locks WHERE NOT granted AND locktype = 'advisory' "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
    }
};

// Whatever the reply polling is set to, a fiber awaiting its reply never holds the thread: the polling
// is the thread's, once it has nothing else to run.
TEST_F(FiberPoolTest, AFiberWaitingOnTheDatabaseLeavesItsThreadToTheOthers) {
    for (auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(1000),
                      std::chrono::microseconds(std::chrono::hours(1))}) {
        SCOPED_TRACE(spin.count());
        auto options = itest::PoolOptions(*db_);
        options.reply_spin = spin;
        auto pool = Pool(options);
        AdvisoryLock lock(*db_, 7001);
        FiberThread thread;
        auto blocked = thread.Run([&] { return pool->Exec({}, "SELECT pg_advisory_lock(7001)::text"); });
        Eventually([&] { return LockWaits() == 1; });
        // The same thread runs another request to its end while the first still waits in the server.
        auto other = thread.Run([&] { return std::pair(fiber::Active(), pool->Exec({}, "SELECT 2")); });
        auto [on_fiber, answer] = other.get();
        EXPECT_TRUE(on_fiber);
        ASSERT_TRUE(answer) << answer.error().message();
        EXPECT_EQ(answer->Text(0, 0), "2");
        EXPECT_EQ(LockWaits(), 1) << "the first statement is still waiting";
        lock.Release();
        auto first = blocked.get();
        EXPECT_TRUE(first) << first.error().message();
    }
}

// A reply is polled for up to the spin, then awaited in the event loop; once a connection's reply came
// later than the spin, its next reply is awaited without polling, and one that comes within the spin again
// brings the polling back.
TEST_F(FiberPoolTest, AConnectionWhoseReplyCameLateIsNotPolledFor) {
    using std::chrono::steady_clock;
    auto options = OneConnection();
    options.reply_spin = std::chrono::seconds(2);
    auto pool = Pool(options);
    FiberThread thread;
    auto polled = [&] { return thread.Run([] { return fiber::PolledUntil() > steady_clock::now(); }).get(); };
    // Held for the statement only: it ends with its implicit transaction.
    const std::string blocked = "SELECT pg_advisory_xact_lock(7004)::text";
    ASSERT_TRUE(thread.Run([&] { return pool->Exec({}, blocked); }).get());

    // One blocked statement after another, the lock released while polled or not polled as asked.
    auto blocked_statement = [&](bool outlast_the_spin) {
        AdvisoryLock lock(*db_, 7004);
        auto waiting = thread.Run([&] { return pool->Exec({}, blocked); });
        Eventually([&] { return LockWaits() == 1; });
        const bool was_polled = polled();
        if (outlast_the_spin) Eventually([&] { return !polled(); });
        lock.Release();
        EXPECT_TRUE(waiting.get());
        return was_polled;
    };
    EXPECT_TRUE(blocked_statement(true)) << "the first reply is polled for";
    EXPECT_FALSE(blocked_statement(false)) << "after a late reply";
    EXPECT_TRUE(blocked_statement(false)) << "after a reply within the spin";
}

TEST_F(FiberPoolTest, AFiberWaitingForTheOnlyConnectionGetsItOrGivesUp) {
    auto options = OneConnection();
    auto pool = Pool(options);
    AdvisoryLock lock(*db_, 7002);
    FiberThread thread;
    auto holder = thread.Run([&] { return pool->Exec({}, "SELECT pg_advisory_lock(7002)::text"); });
    Eventually([&] { return LockWaits() == 1; });
    auto waiter = thread.Run([&] { return pool->Exec({}, "SELECT 3"); });
    Eventually([&] { return pool->Stats().waiting == 1; });
    lock.Release();
    EXPECT_TRUE(holder.get());
    auto got = waiter.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Text(0, 0), "3");

    // Held past the waiter's acquire limit: it gives up, and its thread went on meanwhile.
    options.acquire_timeout = std::chrono::milliseconds(50);
    auto limited = Pool(options);
    AdvisoryLock again(*db_, 7003);
    auto long_holder = thread.Run([&] { return limited->Exec({}, "SELECT pg_advisory_lock(7003)::text"); });
    Eventually([&] { return LockWaits() == 1; });
    auto refused = thread.Run([&] { return limited->Exec({}, "SELECT 4"); }).get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "database pool exhausted");
    again.Release();
    EXPECT_TRUE(long_holder.get());
}

// A returned connection goes to the request waiting for it, not to whoever asks next: the holder asking
// again at once comes after the waiter.
TEST_F(FiberPoolTest, AReturnedConnectionGoesToItsWaiterNotToTheNextToAsk) {
    auto options = OneConnection();
    auto pool = Pool(options);
    AdvisoryLock lock(*db_, 7005);
    FiberThread thread;
    std::vector<std::string> served;  // touched on the fiber thread only
    auto holder = thread.Run([&] {
        {
            auto conn = pool->Acquire({});
            if (!conn || !conn->Exec({}, "SELECT pg_advisory_lock(7005)::text")) return false;
            (void)conn->Exec({}, "SELECT pg_advisory_unlock(7005)::text");
        }
        auto again = pool->Exec({}, "SELECT 'again'");
        served.push_back("holder again");
        return static_cast<bool>(again);
    });
    Eventually([&] { return LockWaits() == 1; });
    auto waiter = thread.Run([&] {
        auto r = pool->Exec({}, "SELECT 'waiter'");
        served.push_back("waiter");
        return static_cast<bool>(r);
    });
    Eventually([&] { return pool->Stats().waiting == 1; });
    lock.Release();
    EXPECT_TRUE(holder.get());
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(served, (std::vector<std::string>{"waiter", "holder again"}));
}

TEST_F(FiberPoolTest, TimeLimitsAndCancellationStopAStatementOnAFiber) {
    auto options = itest::PoolOptions(*db_);
    options.statement_timeout = std::chrono::milliseconds(100);
    auto limited = Pool(options);
    FiberThread thread;
    auto timed = thread.Run([&] { return limited->Exec({}, "SELECT pg_sleep(30)"); }).get();
    ASSERT_FALSE(timed);
    EXPECT_EQ(timed.error().message(), "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)");

    auto pool = Pool();
    CancellableContext req;
    const std::string marker = "fiber-cancel-" + UuidText(NewUuid());
    auto running = thread.Run([&] { return pool->Exec(req.ctx, "SELECT pg_sleep(60), $1::text", {Param(marker)}); });
    Eventually([&] {
        return db_->Count(
                   "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                   "'SELECT pg_sleep(60)%' AND datname = current_database()") > 0;
    });
    req.flag->Cancel();
    auto cancelled = running.get();
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind(), ErrorKind::kCancelled);
    auto next = thread.Run([&] { return pool->Exec({}, "SELECT 1"); }).get();
    EXPECT_TRUE(next) << next.error().message();
    EXPECT_EQ(pool->Stats().open, 1) << "the cancelled statement's connection was kept";
}

// ---- a server out of reach: nothing the pool does blocks the socket thread that waits ----

// A cancel request that cannot reach the server (it sits unanswered in a listen queue, as behind a partition)
// holds neither the fiber's thread nor the connection: the thread serves others meanwhile, and the connection
// is given up once the cancel's time passes, for cancellation and for the time limit alike.
TEST_F(FiberPoolTest, ACancelThatCannotReachTheServerLeavesTheThreadAndGivesTheConnectionUp) {
    struct Case {
        const char* stop;
        bool by_time_limit;
    };
    const TestEnv& env = TestEnv::Require();
    for (const Case c : {Case{"request cancelled", false}, Case{"statement time limit", true}}) {
        SCOPED_TRACE(c.stop);
        itest::TcpRelay relay(static_cast<unsigned short>(std::stoi(env.pg_port)));
        auto options = itest::PoolOptions(*db_);
        options.conninfo = LibpqConninfo("127.0.0.1", std::to_string(relay.port()), db_->name(), env.pg_user,
                                         env.pg_password, "disable", "Asia/Jakarta");
        options.cancel_timeout = std::chrono::milliseconds(200);
        if (c.by_time_limit) options.statement_timeout = std::chrono::milliseconds(100);
        auto pool = Pool(options);
        {
            // A connection through the relay, kept idle; opened without a statement, which the short time
            // limit could stop on a busy machine.
            auto opened = pool->Acquire({});
            ASSERT_TRUE(opened) << opened.error().message();
        }
        ASSERT_EQ(pool->Stats().idle, 1);
        FiberThread thread;
        CancellableContext req;
        const std::string marker = "unreachable-" + UuidText(NewUuid());
        if (c.by_time_limit) relay.Blackhole();  // the statement never arrives; its time limit trips
        auto running =
            thread.Run([&] { return pool->Exec(req.ctx, "SELECT pg_sleep(60), $1::text", {Param(marker)}); });
        if (!c.by_time_limit) {
            Eventually([&] {
                return db_->Count(
                           "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE "
                           "'SELECT pg_sleep(60)%' AND datname = current_database()") > 0;
            });
            relay.Blackhole();
            req.flag->Cancel();
        }
        Eventually([&] { return relay.Waiting() >= 1; });  // the cancel request, never to be answered
        auto other = thread.Run([] { return fiber::Active(); });
        EXPECT_TRUE(other.get()) << "the thread went on with another fiber";
        auto r = running.get();
        ASSERT_FALSE(r);
        if (c.by_time_limit) {
            EXPECT_EQ(r.error().sqlstate(), "57014") << r.error().message();
        } else {
            EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled) << r.error().message();
        }
        // The connection is given up, not kept; whether that is counted before or just after the caller has
        // its answer is not the point.
        Eventually([&] { return pool->Stats().open == 0; });
        db_->Exec(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(60)%' AND "
            "datname = current_database()");
    }
}

// A host given by name is looked up away from the socket thread, and the connection opened with the address.
TEST_F(FiberPoolTest, AHostNameIsLookedUpOffTheSocketThread) {
    const TestEnv& env = TestEnv::Require();
    auto options = itest::PoolOptions(*db_);
    options.conninfo =
        LibpqConninfo("localhost", env.pg_port, db_->name(), env.pg_user, env.pg_password, "disable", "Asia/Jakarta");
    auto pool = Pool(options);
    FiberThread thread;
    const int before = g_names_looked_up.load();
    auto r = thread.Run([&] { return pool->Exec({}, "SELECT 1"); }).get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_GT(g_names_looked_up.load(), before) << "the name was looked up";
    EXPECT_EQ(g_names_looked_up_on_socket_threads.load(), 0);
}

}  // namespace
}  // namespace kelvora
