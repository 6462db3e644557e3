// Rules of sign-in throttling and uploads without I/O: the configuration section, client addresses,
// active content types and the password-check pool's admission.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/configs.hpp"
#include "internal/processor/bcrypt_pool.hpp"
#include "internal/processor/signin_throttle.hpp"
#include "internal/util/client_address.hpp"
#include "internal/util/content_type.hpp"
#include "internal/util/password.hpp"

namespace kelvora {
namespace {

TEST(AuthConfigTest, DefaultsAndKeys) {
    // A valid document without an auth section, so the values below can come only from the
    // defaults.
    auto absent = ParseConfig("server:\n  port: \"1\"\n");
    ASSERT_TRUE(absent.has_value());
    const AuthConfig& d = absent->auth;
    EXPECT_EQ(d.email_max_failures, 5);
    EXPECT_EQ(d.email_window_in_second, 900);
    EXPECT_EQ(d.email_max_backoff_in_second, 900);
    EXPECT_EQ(d.address_max_failures, 300);
    EXPECT_EQ(d.address_window_in_second, 900);
    EXPECT_EQ(d.trusted_proxies, "");
    // Zero is not a pool without threads: BcryptThreadsFor(0), checked at the end of this file,
    // gives at least one.
    EXPECT_EQ(d.bcrypt_threads, 0);
    EXPECT_EQ(d.bcrypt_queue_per_thread, 40);

    // Every value differs from its default. The two explicit zeros matter most:
    // email-max-failures: 0 must not turn back into 5, nor bcrypt-queue-per-thread: 0 into 40, so
    // zero cannot serve as the mark for "not set".
    auto set = ParseConfig(R"(
auth:
  email-max-failures: 0
  email-window-in-second: 60
  email-max-backoff-in-second: 120
  address-max-failures: 7
  address-window-in-second: 30
  trusted-proxies: "10.0.0.1, 10.1.0.0/16"
  bcrypt-threads: 3
  bcrypt-queue-per-thread: 0
)");
    ASSERT_TRUE(set.has_value()) << set.error().message();
    const AuthConfig& a = set->auth;
    EXPECT_EQ(a.email_max_failures, 0);
    EXPECT_EQ(a.email_window_in_second, 60);
    EXPECT_EQ(a.email_max_backoff_in_second, 120);
    EXPECT_EQ(a.address_max_failures, 7);
    EXPECT_EQ(a.address_window_in_second, 30);
    // The list is kept as written, spaces included; splitting and checking it is left to
    // TrustedProxies::Parse.
    EXPECT_EQ(a.trusted_proxies, "10.0.0.1, 10.1.0.0/16");
    EXPECT_EQ(a.bcrypt_threads, 3);
    EXPECT_EQ(a.bcrypt_queue_per_thread, 0);
}

TEST(ClientAddressTest, ForwardedForCountsOnlyFromTrustedProxies) {
    // The uneven spaces around the commas are part of the test: entries are trimmed, and a bare
    // address stands beside prefixes of both families.
    auto proxies = TrustedProxies::Parse(" 10.0.0.1 , 192.168.0.0/16,fd00::/8 ");
    ASSERT_TRUE(proxies.has_value()) << proxies.error().message();
    struct Case {
        std::string peer;
        std::vector<std::string_view> forwarded;
        std::string client;
    } cases[] = {
        {"203.0.113.5", {"198.51.100.1"}, "203.0.113.5"},                      // untrusted peer: its own address
        {"10.0.0.1", {}, "10.0.0.1"},                                          // proxy without a report
        {"10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},                        // one hop
        {"10.0.0.1", {"1.2.3.4, 198.51.100.1, 192.168.4.4"}, "198.51.100.1"},  // right-most untrusted
        {"10.0.0.1", {"1.2.3.4", "198.51.100.1"}, "198.51.100.1"},             // several header lines
        {"10.0.0.1", {"198.51.100.1, junk"}, "10.0.0.1"},                      // a bad hop ends the walk
        {"10.0.0.1", {"192.168.1.1, 10.0.0.1"}, "192.168.1.1"},                // all trusted: the left-most
        {"::ffff:10.0.0.1", {"198.51.100.1"}, "198.51.100.1"},                 // mapped IPv4 peer
        {"fd00::1", {"2001:db8::7"}, "2001:db8::7"},
        {"10.0.0.2", {"198.51.100.1"}, "10.0.0.2"},
    };
    // In the row with "junk" the walk stops at once, so the answer is the last address reached
    // through trusted hops, here the peer itself.
    for (const auto& c : cases) EXPECT_EQ(ClientAddress(c.peer, c.forwarded, *proxies), c.client) << c.peer;

    // Prefix lengths may not exceed the address width, 32 bits for IPv4 and 128 for IPv6, and a
    // host name is refused rather than looked up.
    for (const char* bad : {"10.0.0.1/33", "example.org", "10.0.0.0/x", "fd00::/129"}) {
        EXPECT_FALSE(TrustedProxies::Parse(bad).has_value()) << bad;
    }
    // An empty setting, which is the default, is a valid list that trusts nobody, not a parse
    // error.
    EXPECT_TRUE(TrustedProxies::Parse("")->Empty());
}

TEST(ClientAddressTest, ThrottleUnits) {
    EXPECT_EQ(ThrottleAddressUnit("203.0.113.5"), "203.0.113.5");
    // The mapped form has to share the unit of the plain IPv4 address, or one client would get two
    // separate failure counts.
    EXPECT_EQ(ThrottleAddressUnit("::ffff:203.0.113.5"), "203.0.113.5");
    // One subscriber holds a whole /64.
    EXPECT_EQ(ThrottleAddressUnit("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    // Differs from the address above only in the last 64 bits, so both fall into the same unit.
    EXPECT_EQ(ThrottleAddressUnit("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(SigninAddressKey("203.0.113.5"), "addr:203.0.113.5");
    // Guessed addresses are not kept in clear, and keys have one length whatever was sent.
    const std::string key = SigninEmailKey("ana@example.org");
    EXPECT_TRUE(key.starts_with("email:"));
    // Six characters for "email:" and 64 for the digest that replaces the address.
    EXPECT_EQ(key.size(), 6u + 64u);
    EXPECT_EQ(key.find("ana"), std::string::npos);
    // The key function does not fold case. Callers that want both spellings counted together must
    // normalise the address before asking for the key.
    EXPECT_NE(SigninEmailKey("Ana@example.org"), key);
}

// Served inline only when the value is exactly one media type of the allowed ones; the stored form is canonical.
TEST(ContentTypeTest, OnlyAllowedSingleTypesAreInline) {
    // The stored value is compared exactly, so a row also fixes what is dropped or rewritten: type
    // names become lower case, charset survives without its quotes, and other parameters such as
    // name, q or format disappear.
    struct Case {
        std::string_view sent;
        std::optional<std::string_view> stored;  // nullopt: a download
    } cases[] = {
        {"application/pdf", "application/pdf"},
        {"Application/PDF ; name=\"a b.pdf\"", "application/pdf"},
        {"image/png", "image/png"},
        {"IMAGE/WEBP; q=1", "image/webp"},
        {"text/plain", "text/plain"},
        {" text/plain;charset=utf-8 ", "text/plain; charset=utf-8"},
        {"text/plain; format=flowed; charset=\"ISO-8859-1\"", "text/plain; charset=ISO-8859-1"},
        {"text/plain;", "text/plain"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"application/vnd.oasis.opendocument.spreadsheet", "application/vnd.oasis.opendocument.spreadsheet"},
        {"application/msword", "application/msword"},
        // Lists, in any spelling, and a folded continuation as the form reader joins it.
        {"text/plain,text/html", std::nullopt},
        {"application/octet-stream, text/html", std::nullopt},
        {"text/plain ,text/html", std::nullopt},
        {"text/plain; charset=utf-8, text/html", std::nullopt},
        {"text/plain; charset=\"utf-8\", text/html", std::nullopt},
        {"image/png text/html", std::nullopt},
        // Types a browser renders, sniffs or hands to script.
        {"text/html", std::nullopt},
        {"TEXT/HTML; charset=utf-8", std::nullopt},
        {"application/xhtml+xml", std::nullopt},
        {"image/svg+xml", std::nullopt},
        {"text/xml", std::nullopt},
        {"text/xsl", std::nullopt},
        {"application/xml", std::nullopt},
        {"application/rss+xml", std::nullopt},
        {"text/javascript", std::nullopt},
        {"application/javascript", std::nullopt},
        {"multipart/x-mixed-replace; boundary=x", std::nullopt},
        {"unknown/unknown", std::nullopt},
        {"application/unknown", std::nullopt},
        {"*/*", std::nullopt},
        {"application/octet-stream", std::nullopt},
        {"text/csv", std::nullopt},
        {"text/htmlx", std::nullopt},
        {"text/plainx", std::nullopt},
        // Not one media type at all.
        {"", std::nullopt},
        {"text", std::nullopt},
        {"text/", std::nullopt},
        {"/plain", std::nullopt},
        {"text/plain; charset", std::nullopt},
        {"text/plain; charset=\"utf-8", std::nullopt},
        {"text/plain; charset=utf 8", std::nullopt},
        {"text/plain\r\n ,text/html", std::nullopt},
    };
    for (const auto& tc : cases) {
        auto got = InlineContentType(tc.sent);
        EXPECT_EQ(got.has_value(), tc.stored.has_value()) << tc.sent;
        // EXPECT_EQ above does not stop the test, so both sides are checked again before either is
        // dereferenced.
        if (got && tc.stored) {
            EXPECT_EQ(*got, *tc.stored) << tc.sent;
        }
    }
    // Case and parameters are tolerated here as well, but a list is refused even when its first
    // entry is an allowed picture.
    for (const char* picture : {"image/png", "image/jpeg", "IMAGE/GIF", "image/webp; q=1"}) {
        EXPECT_TRUE(IsPassiveImageType(picture)) << picture;
    }
    for (const char* other : {"image/svg+xml", "image/bmp", "text/html", "", "image/png2", "image/png, text/html",
                              "image/png ,image/svg+xml"}) {
        EXPECT_FALSE(IsPassiveImageType(other)) << other;
    }
}

TEST(BcryptPoolTest, AdmitsThreadsPlusQueueTicketsAtOnce) {
    // One thread and a queue of two per thread give 1 + 1 * 2 = 3 tickets.
    BcryptPool pool(1, 2);
    EXPECT_EQ(pool.Capacity(), 3u);
    auto a = pool.TryAcquire();
    auto b = pool.TryAcquire();
    auto c = pool.TryAcquire();
    // Fatal on purpose: the tickets are dereferenced further down. All three must also stay alive
    // here, or the refusal on the next line would not be reached.
    ASSERT_TRUE(a && b && c);
    EXPECT_FALSE(pool.TryAcquire().has_value());
    // Destroying the ticket gives its slot back; there is no separate release call.
    b.reset();
    auto d = pool.TryAcquire();
    ASSERT_TRUE(d.has_value()) << "a returned ticket frees its slot";
    const Context ctx;
    auto hash = d->Hash(ctx, "correct horse");
    ASSERT_TRUE(hash.has_value());
    // Checked through another ticket than the one that made the hash, so a hash is not tied to its
    // ticket. The same ticket also serves several calls in turn.
    EXPECT_EQ(a->Check(ctx, *hash, "correct horse"), std::optional<bool>(true));
    EXPECT_EQ(c->Check(ctx, *hash, "wrong"), std::optional<bool>(false));
    // A check for a client that has gone is skipped.
    auto flag = std::make_shared<CancelFlag>();
    flag->Cancel();
    const Context gone = Context::WithCancel(flag);
    // The right password is used, so nullopt can only mean that no check was made. Callers must
    // keep it apart from false, which means a wrong password.
    EXPECT_EQ(a->Check(gone, *hash, "correct horse"), std::nullopt);
    // Hash has no third value to return and reports the cancellation as an error kind instead.
    EXPECT_EQ(a->Hash(gone, "x").error().kind(), ErrorKind::kCancelled);
    EXPECT_GE(BcryptThreadsFor(0), 1u);
    EXPECT_EQ(BcryptThreadsFor(3), 3u);
}

}  // namespace
}  // namespace kelvora
