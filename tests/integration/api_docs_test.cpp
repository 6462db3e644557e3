// The API reference page at /docs: switched by configuration, served from the files the build puts
// beside the binary, and rendered by a real browser into the list of the document's operations.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/database.hpp"
#include "integration/support/env.hpp"
#include "integration/support/server.hpp"

namespace kelvora::itest {
namespace {

// Root of the source tree, fixed at compile time. Expected file contents and the page check script
// are found under it, so the tests need that tree at run time.
const std::string kSourceDir = KELVORA_SOURCE_DIR;

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, not an exception.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One name picks both the configuration file and ENV_MODE, so the two cannot disagree. An api_docs
// without a value is still entered under its key and stands for a setting that is absent.
ServerOptions Mode(const std::string& mode, std::optional<std::string> api_docs) {
    ServerOptions options;
    options.config_name = mode;
    options.env_mode = mode;
    options.config["server.api-docs"] = std::move(api_docs);
    return options;
}

// Without the setting, the pages are on in local and development and off in production. An
// explicit value wins in both directions: "false" turns them off in local, "true" turns them on in
// production.
TEST(ApiDocs, OnOrOffByConfigurationAndMode) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    struct Case {
        std::string mode;
        std::optional<std::string> api_docs;
        bool served;
    } cases[] = {
        {"local", std::nullopt, true}, {"development", std::nullopt, true}, {"production", std::nullopt, false},
        {"local", "false", false},     {"production", "true", true},
    };
    const std::vector<std::string> paths = {"/docs", "/docs/openapi.yaml", "/docs/redoc.standalone.js"};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mode + " with api-docs " + tc.api_docs.value_or("absent"));
        // The configuration is given at start, so each case needs its own server. It is destroyed
        // at the end of the iteration, before the next one starts; the database is shared.
        ServerProcess server(db, Mode(tc.mode, tc.api_docs));
        HttpClient client = server.Client();
        for (const auto& path : paths) {
            HttpResponse r = client.Get(path);
            EXPECT_EQ(r.status, tc.served ? 200 : 404) << path << "\n" << r.status;
        }
    }
}

TEST(ApiDocs, ServesTheFixedFilesOnlyWithoutAToken) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    ServerProcess server(db);
    HttpClient client = server.Client();

    HttpResponse page = client.Get("/docs");
    ASSERT_EQ(page.status, 200) << page.Describe();
    EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("docs/redoc.standalone.js"), std::string::npos) << page.body;
    const std::string policy = page.Header("Content-Security-Policy").value_or("");
    for (const char* directive : {"default-src 'none'", "script-src 'self';", "connect-src 'self'"}) {
        EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }

    struct File {
        const char* path;
        const char* content_type;
        std::filesystem::path source;
    } files[] = {
        {"/docs/openapi.yaml", "application/yaml", std::filesystem::path(kSourceDir) / "docs/openapi.yaml"},
        {"/docs/redoc.standalone.js", "text/javascript; charset=utf-8",
         std::filesystem::path(kSourceDir) / "tools/apidocs/node_modules/redoc/bundles/redoc.standalone.js"},
    };
    for (const auto& f : files) {
        HttpResponse r = client.Get(f.path);
        ASSERT_EQ(r.status, 200) << f.path;
        EXPECT_EQ(r.Header("Content-Type"), f.content_type) << f.path;
        EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff") << f.path;
        const std::string source = ReadText(f.source);
        if (f.path != std::string_view("/docs/redoc.standalone.js")) {
            EXPECT_TRUE(r.body == source) << f.path << " differs from " << f.source;
            continue;
        }
        // The pinned viewer, but its remote logo is a picture of its own: nothing is fetched from elsewhere.
        const std::string remote = "\"https://cdn.redoc.ly/redoc/logo-mini.svg\"";
        const std::size_t at = source.find(remote);
        ASSERT_NE(at, std::string::npos) << f.source;
        const std::size_t tail = source.size() - at - remote.size();
        ASSERT_GT(r.body.size(), at + tail) << f.path;
        EXPECT_TRUE(r.body.compare(0, at, source, 0, at) == 0) << f.path << " differs from " << f.source;
        EXPECT_TRUE(r.body.compare(r.body.size() - tail, tail, source, source.size() - tail, tail) == 0)
            << f.path << " differs from " << f.source;
        EXPECT_TRUE(r.body.compare(at, 7, "\"data:i") == 0) << r.body.substr(at, 80);
        EXPECT_EQ(r.body.find("https://cdn."), std::string::npos) << f.path;
    }

    // Only the three names exist; nothing in a path reaches the file system.
    for (const char* path : {"/docs/index.html", "/docs/redoc.standalone.js.map", "/docs/..%2Fopenapi.yaml",
                             "/docs/%2e%2e/docs/openapi.yaml", "/docs/openapi.yaml%00.js", "/docs/openapi.YAML"}) {
        EXPECT_EQ(client.Get(path).status, 404) << path;
    }
    HttpResponse slash = client.Get("/docs/");
    EXPECT_EQ(slash.status, 301);
    EXPECT_EQ(slash.Header("Location"), "/docs");
}

// Runs the page check script; its exit status and output.
std::pair<int, std::string> CheckPage(const std::string& url, const std::filesystem::path& out) {
    // The arguments are wrapped in single quotes for the shell, so none of them may contain a
    // single quote. Standard error is merged into the output that a failing test prints.
    const std::string command =
        "'" + kSourceDir + "/tools/apidocs/check-page' '" + url + "' '" + out.string() + "' 2>&1";
    return RunShell(command);
}

std::string Unescaped(std::string html) {
    // The ampersand must come last. For "&amp;lt;" this order gives "&lt;", the text that was
    // escaped; decoding it first would go on to produce "<".
    for (const auto& [entity, ch] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}}) {
        // Each replacement is one character long, so stepping by one moves just past it and
        // decoded text is not decoded again: "&amp;amp;" becomes "&amp;" and stays so.
        for (std::size_t at = 0; (at = html.find(entity, at)) != std::string::npos; at += 1) {
            html.replace(at, std::string_view(entity).size(), ch);
        }
    }
    return html;
}

TEST(ApiDocs, HeadlessChromiumShowsEveryOperation) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    ServerProcess server(db);
    // Kept under the build tree of this test binary, as evidence of what the page showed.
    const std::filesystem::path out =
        std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "test-artifacts" / "api-docs";
    std::filesystem::remove_all(out);

    const auto [status, output] = CheckPage("http://127.0.0.1:" + std::to_string(server.port()) + "/docs", out);
    ASSERT_EQ(status, 0) << output;
    EXPECT_GT(std::filesystem::file_size(out / "page.png"), 10000u) << "screenshot " << out / "page.png";

    const std::string dom = Unescaped(ReadText(out / "page.html"));
    const YAML::Node doc = YAML::LoadFile(kSourceDir + "/docs/openapi.yaml");
    std::size_t operations = 0;
    for (const auto& path : doc["paths"]) {
        for (const auto& op : path.second) {
            if (!op.second.IsMap() || !op.second["summary"]) continue;
            ++operations;
            const std::string summary = op.second["summary"].as<std::string>();
            EXPECT_NE(dom.find(summary), std::string::npos) << "\"" << summary << "\" (" << path.first.as<std::string>()
                                                            << ") not on the page " << out / "page.html";
        }
    }
    EXPECT_GE(operations, 60u);

    // Whatever the page writes to the console (a policy violation, a failed request, a viewer's complaint about
    // the document) is a fault. Chromium logs every console message, whatever its level, as a CONSOLE line.
    const std::string console = ReadText(out / "console.log");
    std::istringstream lines(console);
    for (std::string line; std::getline(lines, line);) {
        static const std::regex kConsole(R"(:CONSOLE[:(])");
        EXPECT_FALSE(std::regex_search(line, kConsole)) << line << "\n(console in " << out / "console.log"
                                                        << ")";
    }
    // Nothing on the page is fetched from elsewhere: the page's own files are named by relative paths.
    static const std::regex kRemote(R"((\ssrc|<link[^>]*\shref)="(https?:)?//[^"]*")");
    for (std::sregex_iterator it(dom.begin(), dom.end(), kRemote), end; it != end; ++it) {
        ADD_FAILURE() << it->str() << " on the page " << out / "page.html";
    }
    // The document came from this server, as the page asked.
    EXPECT_NE(dom.find("Kelvora back-end API"), std::string::npos);
}

}  // namespace
}  // namespace kelvora::itest
