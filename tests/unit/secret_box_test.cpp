/*
 * Checks that sealed text opens again only with the key that sealed it and only when unaltered,
 * and holds the HMAC helper to a published vector.
 */
#include "internal/util/secret_box.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(SecretBox, SealedSecretsOpenOnlyUnchangedAndUnderTheirKey) {
    const SecretBox box = SecretBox::Derive("configured secret", "webhook secrets");
    const std::string secret = "a-webhook-secret-of-at-least-32-characters";
    auto sealed = box.Seal(secret);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->find(secret), std::string::npos);
    EXPECT_NE(*box.Seal(secret), *sealed);  // a fresh nonce each time
    auto opened = box.Open(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, secret);

    // Position 10 lies behind the "v1:" prefix, and the swap leaves a valid hex digit, so Open has
    // to notice the change itself and not merely fail to decode.
    std::string flipped = *sealed;
    flipped[10] = flipped[10] == '0' ? '1' : '0';
    struct Case {
        const char* name;
        const SecretBox& box;
        std::string sealed;
    };
    // Same configured secret, different second argument: boxes derived for separate uses must not
    // open each other's text.
    const SecretBox other = SecretBox::Derive("configured secret", "other use");
    const Case refused[] = {
        {"another key", other, *sealed},
        {"a changed byte", box, flipped},
        {"cut short", box, sealed->substr(0, 20)},
        {"no version", box, sealed->substr(3)},
        {"not hex", box, "v1:zz"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.box.Open(c.sealed));
    }
}

TEST(SecretBox, HmacSha256MatchesTheRfc4231Vector) {
    // RFC 4231, test case 2.
    EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace kelvora
