/*
 * Covers how stored files are named and addressed, and which storage settings are accepted.
 * FileExtension and BuildObjectKey together give the object key, PublicObjectURL turns a bucket
 * and a key into a link, and CreateFileClient judges a configuration. The key test changes the
 * process time zone while it runs and puts it back at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "internal/client/s3_file_client.hpp"
#include "internal/service/file_service.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

using namespace kelvora;

// The extension is what follows the last dot of the last path segment, in lower case, and it is
// kept only if it has 1 to 16 ASCII letters or digits. Anything else gives an empty string instead
// of a repaired one, so "x.p?hp" does not become "php". A leading dot counts like any other, which
// is why ".bashrc" yields "bashrc".
TEST(FileKey, ExtensionFromFileName) {
    struct Case {
        std::string filename, want;
    } cases[] = {
        {"photo.JPG", "jpg"},
        {"archive.tar.gz", "gz"},
        {"README", ""},
        {"trailing.", ""},
        {".bashrc", "bashrc"},
        {"reports.2024/summary", ""},  // only the last path segment counts
        {"dir/photo.Png", "png"},
        {"x.p?hp", ""},
        {"x.a b", ""},
        {"x.a/b", ""},
        {"x.%2e", ""},
        {"x.j\xc3\xa9g", ""},                        // non-ASCII letters
        {"x.abcdefghijklmnop", "abcdefghijklmnop"},  // 16
        {"x.abcdefghijklmnopq", ""},                 // 17
        {"x.mp4", "mp4"},
        {"", ""},
    };
    for (const auto& tc : cases) EXPECT_EQ(FileExtension(tc.filename), tc.want) << tc.filename;
}

// A key reads prefix/user/YYYY/MM/DD/object, followed by a dot and the extension only if there is
// one. In the third row, 02:30 at +07:00 is 19:30 UTC on the day before.
TEST(FileKey, LayoutAndUtcDate) {
    Uuid user = *ParseUuid("0f8fad5b-d9cb-469f-a165-70867728950e");
    Uuid object = *ParseUuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    struct Case {
        std::string prefix, ext, at, want;
    } cases[] = {
        {"profile", "jpg", "2025-03-07T10:00:00Z",
         "profile/0f8fad5b-d9cb-469f-a165-70867728950e/2025/03/07/7c9e6679-7425-40de-944b-e07fc1f90ae7.jpg"},
        {"documents", "", "2025-12-31T23:59:59.999999Z",
         "documents/0f8fad5b-d9cb-469f-a165-70867728950e/2025/12/31/7c9e6679-7425-40de-944b-e07fc1f90ae7"},
        // Local time in Jakarta is already 8 March; the key keeps the UTC day.
        {"profile", "png", "2025-03-08T02:30:00+07:00",
         "profile/0f8fad5b-d9cb-469f-a165-70867728950e/2025/03/07/7c9e6679-7425-40de-944b-e07fc1f90ae7.png"},
    };

    // Run under zones on both sides of UTC, far enough for the local day to differ.
    std::optional<std::string> saved;
    // The value is copied because the setenv calls below may invalidate the pointer from getenv.
    // The optional also keeps an unset TZ apart from an empty one.
    if (const char* tz = std::getenv("TZ")) saved = tz;
    // Etc/GMT+12 lies 12 hours behind UTC despite its sign, and Kiritimati is 14 ahead. For 10:00
    // UTC on 7 March the local day is therefore the 6th in one and the 8th in the other, while the
    // key must say 07 in both.
    for (const char* zone : {"UTC", "Pacific/Kiritimati", "Etc/GMT+12", "Asia/Jakarta"}) {
        setenv("TZ", zone, 1);
        // Changing the variable alone need not reach the C library's time functions, and tzset
        // makes them read it again.
        tzset();
        for (const auto& tc : cases) {
            auto at = ParseRfc3339(tc.at);
            ASSERT_TRUE(at) << tc.at;
            EXPECT_EQ(BuildObjectKey(tc.prefix, tc.ext, user, *at, object), tc.want) << zone << " " << tc.at;
        }
    }
    if (saved) {
        setenv("TZ", saved->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

// The link is host_url, bucket, "/" and key joined as they stand. "profile" shows up twice in the
// first row because it is both the bucket and the prefix inside the key. An empty key gives an
// empty link rather than the address of the bucket.
TEST(FileKey, PublicURL) {
    struct Case {
        std::string host_url, bucket, key, want;
    } cases[] = {
        {"http://files.example/", "profile", "profile/u/2025/03/07/x.jpg",
         "http://files.example/profile/profile/u/2025/03/07/x.jpg"},
        // Without the final "/" the bucket is glued to the last segment, as configured.
        {"http://files.example/base", "documents", "documents/k", "http://files.example/basedocuments/documents/k"},
        {"http://files.example/", "profile", "", ""},
        {"", "profile", "k", "profile/k"},
    };
    for (const auto& tc : cases) {
        // The free function and the client's method have to agree, so both are checked against the
        // same text.
        EXPECT_EQ(PublicObjectURL(tc.host_url, tc.bucket, tc.key), tc.want) << tc.host_url << " " << tc.key;
        S3FileClientImpl client(S3FileClientImpl::Settings{"http://127.0.0.1:9", "k", "s", tc.host_url, {}});
        EXPECT_EQ(client.GetPublicURL(tc.bucket, tc.key), tc.want);
    }
}

// An endpoint may come without a scheme, and then "store.example:9000" must be taken as host and
// port. A foreign scheme, user info, a query or a missing key or secret is refused.
TEST(FileClient, SetUpRefusesUnusableConfiguration) {
    struct Case {
        std::string name, endpoint, key, secret;
        bool ok;
    } cases[] = {
        {"http endpoint", "http://127.0.0.1:9000", "k", "s", true},
        {"https with path", "https://store.example/s3/", "k", "s", true},
        {"no scheme", "store.example:9000", "k", "s", true},
        {"empty endpoint", "", "k", "s", false},
        {"other scheme", "ftp://store.example", "k", "s", false},
        {"user info", "http://user:pw@store.example", "k", "s", false},
        {"query", "http://store.example/?x=1", "k", "s", false},
        {"no key", "http://store.example", "", "s", false},
        {"no secret", "http://store.example", "k", "", false},
    };
    for (const auto& tc : cases) {
        S3Config config;
        config.endpoint = tc.endpoint;
        config.access_key_id = tc.key;
        config.access_key_secret = tc.secret;
        auto client = CreateFileClient(config);
        EXPECT_EQ(client.has_value(), tc.ok) << tc.name;
        if (!client) {
            // The reason must not carry the endpoint, where credentials may sit.
            EXPECT_EQ(client.error().message().find("pw"), std::string::npos) << tc.name;
        }
    }
}
