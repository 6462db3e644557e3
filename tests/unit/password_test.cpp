/*
 * Checks that password hashing produces salted bcrypt text and that checking accepts only the
 * exact password. Input bcrypt would silently shorten, whether too long or holding a NUL byte, is
 * refused when hashing and does not match when checking. Damaged hashes and other formats simply
 * count as no match, and the dummy hash must be one that bcrypt can really process.
 */
#include "internal/util/password.hpp"

#include <crypt.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvora {
namespace {

TEST(PasswordTest, HashThenCheck) {
    auto hash = HashPassword("correct horse");
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    EXPECT_TRUE(hash->starts_with("$2b$10$")) << *hash;
    // Sixty characters are 7 of variant and cost, 22 of salt and 31 of digest.
    EXPECT_EQ(hash->size(), 60u);
    EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
    EXPECT_FALSE(CheckPassword(*hash, "correct horsE"));
    EXPECT_FALSE(CheckPassword(*hash, "correct horse "));
    EXPECT_FALSE(CheckPassword(*hash, ""));
}

TEST(PasswordTest, SaltsEachHash) {
    auto a = HashPassword("same");
    auto b = HashPassword("same");
    ASSERT_TRUE(a && b);
    // A fresh salt makes equal passwords differ in their stored text, so hashes can't be compared
    // directly; only `CheckPassword` can tell.
    EXPECT_NE(*a, *b);
}

TEST(PasswordTest, EmptyPasswordHashes) {
    auto hash = HashPassword("");
    ASSERT_TRUE(hash.has_value());
    EXPECT_TRUE(CheckPassword(*hash, ""));
    EXPECT_FALSE(CheckPassword(*hash, "x"));
}

TEST(PasswordTest, SeventyTwoBytesIsTheLimit) {
    const std::string max(72, 'a');
    auto hash = HashPassword(max);
    ASSERT_TRUE(hash.has_value());
    EXPECT_TRUE(CheckPassword(*hash, max));

    auto refused = HashPassword(max + "b");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
    // bcrypt would read only the first 72 bytes; a longer password must still not match.
    EXPECT_FALSE(CheckPassword(*hash, max + "b"));
}

TEST(PasswordTest, NulBytesAreNotCutOff) {
    // The explicit length 7 keeps the bytes after the NUL; built from the bare literal, the string
    // would be just "abc".
    EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)).has_value());
    auto hash = HashPassword("abc");
    ASSERT_TRUE(hash.has_value());
    // `crypt` reads C strings and would see only "abc" here, which would match the hash.
    EXPECT_FALSE(CheckPassword(*hash, std::string("abc\0def", 7)));
}

TEST(PasswordTest, AcceptsBcryptVariantsOfAnyCost) {
    struct Case {
        // Cost 04 differs from the 10 that `HashPassword` writes, so the check must take the cost
        // from the stored hash.
        std::string hash, password;
        bool match;
    };
    // Made with libxcrypt for the password "x".
    const std::vector<Case> cases = {
        {"$2y$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e", "x", true},
        {"$2y$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e", "y", false},
        {"$2a$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e", "x", true},
        {"$2b$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e", "x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CheckPassword(c.hash, c.password), c.match) << c.hash << " / " << c.password;
    }
}

TEST(PasswordTest, UnreadableHashesNeverMatch) {
    const std::string good = "$2y$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e";
    // Includes a good hash one character short and one too long, an unsupported variant letter, an
    // impossible cost, and three hashes that are not bcrypt.
    const std::vector<std::string> hashes = {
        "",
        "x",
        "*0",
        "$2y$04$",
        good.substr(0, 59),
        good + "X",
        "$2x$04$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e",
        "$2y$99$abcdefghijklmnopqrstuuPp7HPfoAs8I2dCQCQ/fW7zEJv8I8C8e",
        "$6$salt$IxDD3jeSOb5eB1CX5LBsqZFVkJdido3OUILO5Ifz5iwMuTS4XMS130MTSuDDl3aCI6WouIL9AjRbLCelDCy.g.",
        "$1$salt$ZQ8g0Zf0Dsn4N9nnm6Sdo0",
        "ab01FAX.bQRSU",
    };
    for (const auto& hash : hashes) {
        EXPECT_FALSE(CheckPassword(hash, "x")) << hash;
    }
}

TEST(PasswordTest, DummyHashIsCostTenAndReadable) {
    // With the same cost as `HashPassword`, a check against this value does the same amount of
    // bcrypt work as one against a newly made hash.
    const std::string_view dummy = DummyPasswordHash();
    EXPECT_TRUE(dummy.starts_with("$2b$10$"));
    EXPECT_EQ(dummy.size(), 60u);
    // bcrypt takes it as a setting: the output keeps its 29-character salt prefix.
    crypt_data data{};
    // `crypt_rn` returns null when it can't use the setting. The 29 characters compared below are
    // the 7-character prefix plus the 22-character salt.
    const char* out = crypt_rn("", std::string(dummy).c_str(), &data, sizeof data);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(std::string_view(out).substr(0, 29), dummy.substr(0, 29));
    EXPECT_FALSE(CheckPassword(dummy, ""));
    EXPECT_FALSE(CheckPassword(dummy, "password"));
}

}  // namespace
}  // namespace kelvora
