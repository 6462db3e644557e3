#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "integration/support/data.hpp"
#include "integration/support/database.hpp"
#include "integration/support/env.hpp"
#include "integration/support/http_client.hpp"
#include "integration/support/server.hpp"

namespace kelvora::itest {

// A fresh database and a running server per test; skipped when the test services are absent.
// Override Options() to configure the server.
class ServerTest : public ::testing::Test {
protected:
    virtual ServerOptions Options() { return {}; }

    void SetUp() override {
        KELVORA_REQUIRE_TEST_ENV();
        db_ = std::make_unique<TestDatabase>();
        server_ = std::make_unique<ServerProcess>(*db_, Options());
        client_.emplace(server_->port());
    }

    void TearDown() override {
        client_.reset();
        server_.reset();
        db_.reset();
    }

    TestDatabase& db() { return *db_; }
    ServerProcess& server() { return *server_; }
    HttpClient& client() { return *client_; }
    // A client that sends the bearer token of the user.
    HttpClient ClientFor(const CreatedUser& user) {
        HttpClient c(server_->port());
        c.SetBearer(MintToken(server_->jwt_secret(), user));
        return c;
    }

private:
    std::unique_ptr<TestDatabase> db_;
    std::unique_ptr<ServerProcess> server_;
    std::optional<HttpClient> client_;
};

// A server whose answers carry times in UTC (plain to compare) and a clerk of the SEC department with a
// client that sends the clerk's token: the start of the letter tests.
class ClerkServerTest : public ServerTest {
protected:
    ServerOptions Options() override { return {.env = {{"TZ", "UTC"}}}; }

    void SetUp() override {
        ServerTest::SetUp();
        if (IsSkipped()) return;
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        http_.emplace(ClientFor(clerk_));
    }

    HttpClient& http() { return *http_; }

    CreatedUser clerk_;
    std::optional<HttpClient> http_;
};

}  // namespace kelvora::itest
