// The shared readings of request text: the decimal integer of query strings with each route's own rule
// on top of it, ASCII case folding, and the status tables of the handler families.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "internal/handler/letter_query.hpp"
#include "internal/handler/user_handler.hpp"
#include "internal/http/response.hpp"
#include "internal/util/ascii.hpp"
#include "internal/util/decimal.hpp"

namespace kelvora {
namespace {

// The query is given still percent-encoded and decoded by the context, so %2B in a test stands for
// a plus sign.
HttpContext WithQuery(std::string query) {
    return HttpContext(HttpRequest{"GET", "/", "/", std::move(query), {}, {}, {}, {}}, Context());
}

// The whole text has to be the number: a blank or letter on either side refuses it instead of
// ending it early. Leading zeros do not switch to octal, so 007 is 7.
TEST(DecimalInt, OneSignThenDigitsWithin64Bits) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    // Its magnitude is one more than that of kMax, so a parser that read the digits as a positive
    // number and negated them afterwards would lose this value.
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"-0", 0},
        {"+0", 0},
        {"007", 7},
        {"9223372036854775807", kMax},
        {"-9223372036854775808", kMin},
        {"9223372036854775808", std::nullopt},  // overflow
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},  // one sign only
        {"-+5", std::nullopt},
        {"++5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1.0", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is no ASCII digit
    };
    // The quotes make leading and trailing blanks visible in a failure message.
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseDecimalInt(text), want) << '"' << text << '"';
}

// The routes read the same text with their own rules for what is absent or refused.
TEST(DecimalInt, EachRouteKeepsItsRule) {
    struct Case {
        std::string query;
        std::int64_t letter_page, letter_limit;  // absent: 1 and 10; refused or empty: 0
        std::int64_t user_page, user_limit;      // absent, empty or refused: 1 and 10
    };
    // Neither route clamps a number that parses: a limit of -5 is passed on as -5 by both. The
    // text -0 parses to 0, so the user route keeps 0 there and does not fall back to its default
    // of 1. The twenty nines overflow 64 bits and count as refused.
    const Case cases[] = {
        {"", 1, 10, 1, 10},
        {"page=3&limit=25", 3, 25, 3, 25},
        {"page=&limit=", 0, 0, 1, 10},
        {"page=%2B-5&limit=-5", 0, -5, 1, -5},
        {"page=-0&limit=%2B7", 0, 7, 0, 7},
        {"page=abc&limit=99999999999999999999", 0, 0, 1, 10},
    };
    for (const auto& c : cases) {
        const HttpContext ctx = WithQuery(c.query);
        EXPECT_EQ(letter_query::Page(ctx), c.letter_page) << c.query;
        EXPECT_EQ(letter_query::Limit(ctx), c.letter_limit) << c.query;
        const ListUsersRequest users = ReadListUsersQuery(ctx);
        EXPECT_EQ(users.Page, c.user_page) << c.query;
        EXPECT_EQ(users.Limit, c.user_limit) << c.query;
    }
}

// The first of repeated values is taken, and the value is not trimmed: %20 decodes to one space,
// which is not empty.
TEST(NonEmptyQuery, AbsentAndEmptyAreNone) {
    const HttpContext c = WithQuery("a=&b=x&b=y&c=%20");
    EXPECT_EQ(c.NonEmptyQuery("a"), std::nullopt);
    EXPECT_EQ(c.NonEmptyQuery("missing"), std::nullopt);
    EXPECT_EQ(c.NonEmptyQuery("b"), "x");
    EXPECT_EQ(c.NonEmptyQuery("c"), " ");
}

// Folding works on single bytes and leaves those outside the ASCII letters alone: the @ just
// before A stays, and so do the two bytes of É. Texts of different length are unequal.
TEST(AsciiCase, FoldsOnlyAToZ) {
    EXPECT_TRUE(EqualsIgnoreCase("X-Forwarded-For", "x-forwarded-for"));
    EXPECT_TRUE(EqualsIgnoreCase("", ""));
    EXPECT_FALSE(EqualsIgnoreCase("utf-8", "utf-8 "));
    EXPECT_FALSE(EqualsIgnoreCase("[", "{"));                // 0x5B and 0x7B differ by the case bit but are no letters
    EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é: no Unicode folding
    EXPECT_EQ(AsciiLowerCopy("Image/PNG; Charset=UTF-8 \xc3\x89@Z"), "image/png; charset=utf-8 \xc3\x89@z");
}

TEST(ErrorStatusTable, FirstRowOfTheKindElseTheLastRow) {
    // Rows are tried from the top, and the row without a kind takes what the others leave. A row
    // that has a text answers with it; one without passes on the error's own message.
    constexpr ErrorStatus kTable[] = {
        {ErrorKind::kUnavailable, 503, "Service unavailable"},
        {ErrorKind::kForbidden, 403},
        {std::nullopt, 500},
    };
    const Error outage = Error::Unavailable("database pool exhausted");
    const Error refused(ErrorKind::kForbidden, "not a member");
    const Error broken = Error::Database("ERROR: boom (SQLSTATE XX000)", "XX000");

    ErrorAnswer a = AnswerFor(kTable, outage);
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.text, "Service unavailable");  // the row's text hides the cause
    a = AnswerFor(kTable, refused);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.text, "not a member");
    a = AnswerFor(kTable, broken);
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.text, broken.message());

    // A last row that names a kind is no fallback: the database error does not borrow its 403 and
    // is answered with 500.
    constexpr ErrorStatus kNoCatchAll[] = {{ErrorKind::kForbidden, 403}};
    a = AnswerFor(kNoCatchAll, broken);
    EXPECT_EQ(a.status, 500);
}

TEST(ErrorWriters, FamilyShapes) {
    HttpContext c = WithQuery("");
    WriteErrorText(c, 404, "letter not found");
    EXPECT_EQ(c.StatusCode(), 404);
    // The body is compared byte for byte, so the order of the keys and the empty message are part
    // of the contract.
    EXPECT_EQ(c.Response().body, R"({"error":"letter not found","message":"","code":404})");

    struct Case {
        std::string code;
        int status;
    };
    // The validation code travels as text in the details, and the status derived from it is what
    // goes in "code": 310 gives 400 and 900 gives 500, while 404 is kept.
    for (const Case& k : {Case{"310", 400}, Case{"404", 404}, Case{"900", 500}, Case{"777", 400}}) {
        HttpContext v = WithQuery("");
        WriteValidationText(v, "Invalid <id>", k.code, "user_validator");
        EXPECT_EQ(v.StatusCode(), k.status) << k.code;
        EXPECT_EQ(
            v.Response().body,
            R"({"error":"Invalid \u003cid\u003e","message":"","details":{"entity":"user_validator","error_code":")" +
                k.code + R"("},"code":)" + std::to_string(k.status) + "}")
            << k.code;
    }
}

}  // namespace
}  // namespace kelvora
