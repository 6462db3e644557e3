// The test support itself: database copies, data helpers and tokens, against the real cluster.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/data.hpp"
#include "integration/support/database.hpp"
#include "internal/util/jwt.hpp"
#include "internal/util/password.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

// Looks the name up in the cluster's catalogue over a connection of its own to the postgres
// database, so it can also be asked once the TestDatabase is gone.
bool DatabaseExists(const std::string& name) {
    PGconn* conn = ConnectTestCluster(TestEnv::Require(), "postgres");
    const char* values[] = {name.c_str()};
    PGresult* res =
        PQexecParams(conn, "SELECT 1 FROM pg_database WHERE datname = $1", 1, nullptr, values, nullptr, nullptr, 0);
    // Database names are unique in a cluster, so the answer is one row or none.
    const bool exists = PQntuples(res) == 1;
    PQclear(res);
    PQfinish(conn);
    return exists;
}

// This binary run on one test that needs the services, without them: a skip, which fails under the variable
// that ./dev test sets.
TEST(SupportEnvTest, ASkipFailsWhereTheTestScriptStartedTheServices) {
    // The link names the running binary itself, so the child is the same build whatever the
    // working directory is.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // env -u takes the host variable from the child alone; this process keeps it for the tests
    // that follow. The filter picks exactly one test, which the counts in the expected output
    // below rely on.
    const std::string run = "env -u KELVORA_TEST_PGHOST '" + self +
                            "' --gtest_filter=SupportDatabaseTest.CopyHoldsTheSchemaAndIsDroppedAfterwards 2>&1";
    // The variable is set, though to nothing, instead of being left out: a value inherited from
    // the script that runs this suite would otherwise reach the child and turn the skip into a
    // failure.
    const auto [skip_status, skip_out] = RunShell("KELVORA_TEST_SKIP_FAILS= " + run);
    EXPECT_EQ(skip_status, 0) << skip_out;
    EXPECT_NE(skip_out.find("[  SKIPPED ] 1 test"), std::string::npos) << skip_out;
    // The same command again with only the variable changed, so the different exit status can come
    // from nothing else.
    const auto [fail_status, fail_out] = RunShell("KELVORA_TEST_SKIP_FAILS=1 " + run);
    EXPECT_EQ(fail_status, 1) << fail_out;
    EXPECT_NE(fail_out.find("[  FAILED  ] 1 test"), std::string::npos) << fail_out;
    // The skip message must be in the output, or the child could have failed for some other
    // reason.
    EXPECT_NE(fail_out.find(TestEnv::kSkipMessage), std::string::npos) << fail_out;
}

TEST(SupportDatabaseTest, CopyHoldsTheSchemaAndIsDroppedAfterwards) {
    // SupportEnvTest runs this test by name in a child process without the services, so a new name
    // here has to be carried into its filter.
    KELVORA_REQUIRE_TEST_ENV();
    // Declared outside the block, because the name is needed after the database object has been
    // destroyed.
    std::string name;
    {
        // The inner block sets the object's lifetime: the copy must exist inside it and be gone
        // right after it.
        TestDatabase db;
        name = db.name();
        EXPECT_TRUE(DatabaseExists(name));
        // The copy is db/schema.sql: fully migrated, so it lists every migration file.
        EXPECT_GE(db.Count("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public'"), 27);
        EXPECT_GE(db.Count("SELECT count(*) FROM schema_migrations"), 2);
        EXPECT_EQ(db.Count("SELECT count(*) FROM users"), 0);
    }
    // The destructor has run by now, so this checks the drop.
    EXPECT_FALSE(DatabaseExists(name));
}

TEST(SupportDatabaseTest, ParametersAndNullsRoundTrip) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    // The quote in "it's" would break the statement if the value were pasted into its text. Values
    // come back as PostgreSQL's text output, hence "42" and "t", and a null stays distinct from an
    // empty string.
    auto rows = db.Exec("SELECT $1::text, $2::int, $3::bool, $4::text", {"it's", 42, true, std::nullopt});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "it's");
    EXPECT_EQ(rows[0][1], "42");
    EXPECT_EQ(rows[0][2], "t");
    EXPECT_EQ(rows[0][3], std::nullopt);
    // A failed statement throws; the call after it shows that the same object can still be used.
    EXPECT_THROW(db.Exec("SELECT * FROM no_such_table"), std::runtime_error);
    // Several statements without parameters; the rows are the last one's.
    EXPECT_EQ(db.Scalar("CREATE TEMP TABLE t (v int); INSERT INTO t VALUES (7); SELECT v FROM t"), "7");
}

// Makes six copies at the same time, since tests that run in parallel copy the one template too.
TEST(SupportDatabaseTest, ParallelCopiesOfTheTemplate) {
    KELVORA_REQUIRE_TEST_ENV();
    std::vector<std::unique_ptr<TestDatabase>> dbs;
    std::vector<std::thread> threads;
    std::mutex mutex;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            // The copy is made before the lock is taken, so the constructors overlap; the mutex
            // guards the vector alone.
            auto db = std::make_unique<TestDatabase>();
            std::lock_guard lock(mutex);
            dbs.push_back(std::move(db));
        });
    }
    // After the joins no thread touches dbs any more, so its size is read without the lock.
    for (auto& t : threads) t.join();
    EXPECT_EQ(dbs.size(), 6u);
}

TEST(SupportDataTest, CreateUserLinksProfileDepartmentsRolesAndPermissions) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    auto user = CreateUser(db, {.name = "Ann",
                                .password = "pw-1",
                                .departments = {"SEC", "FIN"},
                                .roles = {{.code = "admin", .permissions = {"user.read", "user.write"}},
                                          {.code = "staff", .permissions = {"user.read"}}}});
    EXPECT_EQ(user.department_ids.size(), 2u);
    EXPECT_EQ(user.role_codes, (std::vector<std::string>{"admin", "staff"}));
    // user.read is granted by both roles but listed once: three grants, two codes.
    EXPECT_EQ(user.permission_codes, (std::vector<std::string>{"user.read", "user.write"}));

    // The is_active condition makes this query check the default too: an inactive user would give
    // no hash.
    auto hash = db.Scalar("SELECT password_hash FROM users WHERE id = $1 AND is_active", {user.id});
    ASSERT_TRUE(hash.has_value());
    EXPECT_TRUE(CheckPassword(*hash, "pw-1"));
    EXPECT_EQ(db.Scalar("SELECT full_name FROM user_profiles WHERE user_id = $1", {user.id}), "Ann");
    EXPECT_EQ(db.Count("SELECT count(*) FROM user_department WHERE user_id = $1", {user.id}), 2);
    // Ordering by created_at shows that the links were made in the order given; by code, FIN would
    // come before SEC.
    EXPECT_EQ(db.Scalar("SELECT string_agg(d.code, ',' ORDER BY ud.created_at) FROM user_department ud "
                        "JOIN departments d ON d.id = ud.department_id WHERE ud.user_id = $1",
                        {user.id}),
              "SEC,FIN");
    // DISTINCT is needed because user.read is reached through both roles; a plain count would give
    // 3.
    EXPECT_EQ(db.Count("SELECT count(DISTINCT p.code) FROM user_role ur JOIN role_permissions rp ON rp.role_id = "
                       "ur.role_id JOIN permissions p ON p.id = rp.permission_id WHERE ur.user_id = $1",
                       {user.id}),
              2);

    // A second user reuses the existing department and role rows.
    auto other = CreateUser(db, {.is_active = false, .departments = {"SEC"}, .roles = {{.code = "staff"}}});
    EXPECT_EQ(other.department_ids[0], user.department_ids[0]);
    // role_ids follows the order of the roles given: staff came second for the first user and is
    // the only one here.
    EXPECT_EQ(other.role_ids[0], user.role_ids[1]);
    // Neither user was given an address, so the helper has to make up a different one each time.
    EXPECT_NE(other.email, user.email);
    EXPECT_EQ(db.Scalar("SELECT is_active::text FROM users WHERE id = $1", {other.id}), "false");
}

TEST(SupportDataTest, MintedTokenCarriesTheServiceClaimsInOrder) {
    const std::string id = NewId();
    // No database is involved, so this test runs without the services.
    const std::string token = MintToken("k", id, "a@example.test", {"admin"}, {"user.read"});
    auto claims = VerifyToken(token, "k", Now());
    ASSERT_TRUE(claims.has_value()) << claims.error().message();
    std::vector<std::string> keys;
    for (const auto& member : *claims) keys.emplace_back(member.key());
    // Comparing vectors makes the order of the claims count, not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"user_id", "email", "role", "roles", "permissions", "iss", "sub", "exp",
                                              "nbf", "iat"}));
    EXPECT_EQ(claims->at("sub"), json::value(id));
    EXPECT_EQ(claims->at("iss"), json::value("kelvora-be"));
    // The default lifetime is one day: 24 * 60 * 60 = 86400 seconds.
    EXPECT_EQ(claims->at("exp").as_int64() - claims->at("iat").as_int64(), 86400);

    // The key is right here and the expiry lies ten seconds back, so only the time can make the
    // check refuse it. The last check is the reverse: a token still valid in time, but the wrong
    // key.
    TokenSpec expired;
    expired.user_id = id;
    expired.expires_in = std::chrono::seconds(-10);
    EXPECT_FALSE(VerifyToken(MintToken("k", expired), "k", Now()).has_value());
    EXPECT_FALSE(VerifyToken(token, "other", Now()).has_value());
}

}  // namespace
}  // namespace kelvora::itest
