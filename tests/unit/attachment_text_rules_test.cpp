// Which stored files the extraction jobs may read, and the text they keep.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/util/plain_text.hpp"
#include "internal/util/url.hpp"

namespace kelvora {
namespace {

TEST(ObjectKeyUnderTest, OnlyObjectsOfTheBucketInTheOwnStoreHaveAKey) {
    const std::string host = "http://127.0.0.1:4568/";
    struct Case {
        std::string url;
        std::optional<std::string> key;
    };
    const Case cases[] = {
        {"http://127.0.0.1:4568/documents/2027/01/03/a.pdf", "2027/01/03/a.pdf"},
        {"HTTP://127.0.0.1:4568/documents/a.pdf", "a.pdf"},                  // scheme case
        {"http://127.0.0.1:4568/documents/a%20b.pdf", "a b.pdf"},            // decoded per segment
        {"http://127.0.0.1:4569/documents/a.pdf", std::nullopt},             // another port
        {"https://127.0.0.1:4568/documents/a.pdf", std::nullopt},            // another scheme
        {"http://127.0.0.2:4568/documents/a.pdf", std::nullopt},             // another host
        {"http://u@127.0.0.1:4568/documents/a.pdf", std::nullopt},           // a user
        {"http://127.0.0.1:4568/profile/a.pdf", std::nullopt},               // another bucket
        {"http://127.0.0.1:4568/documentsx/a.pdf", std::nullopt},            // a longer name
        {"http://127.0.0.1:4568/documents/", std::nullopt},                  // no key
        {"http://127.0.0.1:4568/documents/../profile/a", std::nullopt},      // dot segments
        {"http://127.0.0.1:4568/documents/%2E%2E/profile/a", std::nullopt},  // encoded
        {"http://127.0.0.1:4568/documents/a%2Fb", std::nullopt},             // an encoded separator
        {"http://127.0.0.1:4568/documents//a", std::nullopt},                // an empty segment
        {"http://127.0.0.1:4568/documents/a?versionId=1", std::nullopt},     // a query
        {"http://127.0.0.1:4568/documents/a#b", std::nullopt},               // a fragment
        {"http://127.0.0.1:4568/documents/a%zz", std::nullopt},              // a bad escape
        {"file:///documents/a", std::nullopt},
        {"/documents/a", std::nullopt},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.url);
        EXPECT_EQ(ObjectKeyUnder(tc.url, host, "documents"), tc.key);
    }
    // A store under a path, and the default port spelled out.
    EXPECT_EQ(ObjectKeyUnder("https://files.example/store/documents/a", "https://files.example:443/store", "documents"),
              "a");
    EXPECT_EQ(ObjectKeyUnder("https://files.example/documents/a", "https://files.example/store/", "documents"),
              std::nullopt);
}

TEST(PlainTextTest, TextIsCleanUtf8WithinTheLimit) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},                // UTF-8 stays
        {"caf\xE9", "caf\xC3\xA9"},                    // a stray byte reads as Latin-1
        {"a\r\nb\rc\fd", "a\nb\nc\nd"},                // line ends
        {std::string("a\0b\x01\x7F\tc", 7), "ab\tc"},  // controls but tab dropped
        {"\xEF\xBB\xBFtext", "text"},                  // byte-order mark
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0"},          // a surrogate is no UTF-8; U+0080 is a control
    };
    for (const auto& tc : cases) {
        std::string out;
        EXPECT_TRUE(AppendPlainText(out, tc.in, 100));
        EXPECT_EQ(out, tc.out);
    }
    // The limit cuts at a character's start.
    std::string out;
    EXPECT_FALSE(AppendPlainText(out, "ab\xC3\xA9", 3));
    EXPECT_EQ(out, "ab");
}

}  // namespace
}  // namespace kelvora
