// The development object store as scripts/s3-server starts it: the service's buckets let pages on any
// origin read stored files, and only read them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "integration/support/env.hpp"
#include "integration/support/http_client.hpp"
#include "internal/client/s3_file_client.hpp"

namespace kelvora::itest {
namespace {

// Any origin would do, as the answers are expected to carry "*" and not this value echoed back.
constexpr const char* kOrigin = "http://front-end.example:5173";

unsigned short EndpointPort(const std::string& endpoint) {
    return static_cast<unsigned short>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
}

TEST(DevelopmentStoreCors, ServiceBucketsAllowReadsFromAnyOrigin) {
    KELVORA_REQUIRE_TEST_ENV();
    const TestEnv& env = *TestEnv::Get();
    if (env.s3_endpoint.empty()) GTEST_SKIP() << "no storage server";
    S3Config config;
    config.endpoint = env.s3_endpoint;
    config.access_key_id = env.s3_key;
    config.access_key_secret = env.s3_secret;
    config.host_url = env.s3_endpoint + "/";
    auto storage = CreateFileClient(config);
    ASSERT_TRUE(storage) << storage.error().message();
    HttpClient client(EndpointPort(env.s3_endpoint));
    // The random part keeps a run from reading an object that an earlier run left behind.
    const std::string key = "cors-" + std::to_string(std::random_device{}()) + ".txt";

    for (const std::string bucket : {"profile", "documents"}) {
        SCOPED_TRACE(bucket);
        const std::string path = "/" + bucket + "/" + key;
        struct Case {
            const char* method;
            int status;
        } preflights[] = {{"GET", 200}, {"HEAD", 200}, {"PUT", 403}, {"DELETE", 403}};
        // A preflight asks permission for the method named in its header. The object is not stored
        // yet at this point, so the answers depend on the bucket's rules and not on the key.
        for (const auto& tc : preflights) {
            HttpResponse r = client.Request("OPTIONS", path, {},
                                            {{"Origin", kOrigin}, {"Access-Control-Request-Method", tc.method}});
            EXPECT_EQ(r.status, tc.status) << tc.method << "\n" << r.Describe();
            if (tc.status == 200) {
                EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << tc.method;
                EXPECT_NE(r.Header("Access-Control-Allow-Methods").value_or("").find(tc.method), std::string::npos)
                    << r.Describe();
            }
        }

        // The write goes through the client with its keys, whereas the read below carries nothing
        // but an Origin, as a page's request would. The header must be on the actual answer too: a
        // browser checks it there even when no preflight was needed.
        auto url = (*storage)->Upload(Context(), bucket, key, "stored text", "text/plain");
        ASSERT_TRUE(url) << url.error().message();
        HttpResponse got = client.Get(path, {{"Origin", kOrigin}});
        EXPECT_EQ(got.status, 200) << got.Describe();
        EXPECT_EQ(got.body, "stored text");
        EXPECT_EQ(got.Header("Access-Control-Allow-Origin"), "*") << got.Describe();
    }
}

}  // namespace
}  // namespace kelvora::itest
