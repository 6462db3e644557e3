#pragma once

#include <string>

// Skips the current test when the test services are not running (call in a test body or SetUp); with
// KELVORA_TEST_SKIP_FAILS=1, as ./dev test sets, the skip fails the test instead.
#define KELVORA_REQUIRE_TEST_ENV()                                   \
    do {                                                             \
        if (::kelvora::itest::TestEnv::Get() == nullptr) {           \
            GTEST_SKIP() << ::kelvora::itest::TestEnv::kSkipMessage; \
        }                                                            \
    } while (false)

namespace kelvora::itest {

// The services the test script started, from the KELVORA_TEST_* variables.
struct TestEnv {
    static constexpr const char* kSkipMessage =
        "KELVORA_TEST_PGHOST is not set: run through ./dev test, or eval \"$(./dev env)\" first";
    // Set to 1 where every service is started, so that a skipped test fails.
    static constexpr const char* kSkipFailsVariable = "KELVORA_TEST_SKIP_FAILS";

    std::string pg_host;
    std::string pg_port;
    std::string pg_user;
    std::string pg_password;
    std::string pg_template;
    std::string pg_bin;
    std::string s3_endpoint;  // http://127.0.0.1:PORT, or empty
    std::string s3_key;
    std::string s3_secret;
    std::string source_dir;  // the checkout (db/, infra/)
    std::string server_binary;

    // Null when KELVORA_TEST_PGHOST is unset or empty.
    static const TestEnv* Get();
    // Like Get, but throws when the services are absent.
    static const TestEnv& Require();
};

}  // namespace kelvora::itest
