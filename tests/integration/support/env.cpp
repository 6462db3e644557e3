/*
 * Loads the test services' settings from the environment once and shares them through TestEnv::Get
 * and Require. The PostgreSQL host alone decides whether the services count as present. A
 * GoogleTest listener, installed before main when its variable is "1", turns skipped tests into
 * failures.
 */
#include "integration/support/env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace kelvora::itest {
namespace {

std::string Var(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    // A variable set to an empty string counts as unset and gets the fallback.
    return value != nullptr && *value != '\0' ? value : fallback;
}

std::unique_ptr<TestEnv> Load() {
    if (Var("KELVORA_TEST_PGHOST").empty()) return nullptr;
    auto env = std::make_unique<TestEnv>();
    env->pg_host = Var("KELVORA_TEST_PGHOST");
    env->pg_port = Var("KELVORA_TEST_PGPORT", "5432");
    env->pg_user = Var("KELVORA_TEST_PGUSER", "kelvora");
    env->pg_password = Var("KELVORA_TEST_PGPASSWORD");
    env->pg_template = Var("KELVORA_TEST_PGTEMPLATE", "kelvora_template");
    env->pg_bin = Var("KELVORA_TEST_PGBIN", "/usr/lib/postgresql/15/bin");
    env->s3_endpoint = Var("KELVORA_TEST_S3_ENDPOINT");
    env->s3_key = Var("KELVORA_TEST_S3_KEY", "S3RVER");
    env->s3_secret = Var("KELVORA_TEST_S3_SECRET", "S3RVER");
    env->source_dir = Var("KELVORA_TEST_SOURCE_DIR", KELVORA_SOURCE_DIR);
    env->server_binary = KELVORA_SERVER_BINARY;
    return env;
}

// Where the test script has started every service (./dev test, and so CI), a skipped test hides a broken
// set-up or a test that silently stopped running; there each skip fails its test.
class SkipFails : public ::testing::EmptyTestEventListener {
    // GoogleTest calls end events in reverse order of registration, so this failure is recorded
    // before the default printer reports the test's result.
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const ::testing::TestResult* result = info.result();
        if (result == nullptr || !result->Skipped()) return;
        std::string reason;
        for (int i = 0; i < result->total_part_count(); ++i) {
            if (result->GetTestPartResult(i).skipped()) reason += result->GetTestPartResult(i).message();
        }
        ADD_FAILURE() << "skipped, and " << TestEnv::kSkipFailsVariable << "=1 makes a skip a failure: " << reason;
    }
};

// The initializer does the work during static initialization; the value itself is not needed.
[[maybe_unused]] const bool kSkipFailsInstalled = [] {
    if (Var(TestEnv::kSkipFailsVariable) == "1") {
        ::testing::UnitTest::GetInstance()->listeners().Append(new SkipFails);  // owned by gtest
    }
    return true;
}();

}  // namespace

const TestEnv* TestEnv::Get() {
    // The result is kept even when null, so changes to the environment after the first call have
    // no effect.
    static const std::unique_ptr<TestEnv> env = Load();
    return env.get();
}

const TestEnv& TestEnv::Require() {
    const TestEnv* env = Get();
    if (env == nullptr) throw std::runtime_error(kSkipMessage);
    return *env;
}

}  // namespace kelvora::itest
