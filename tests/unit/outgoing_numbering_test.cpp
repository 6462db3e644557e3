// The number an approval gives, from the sequence setting and the year of the configured zone.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "internal/processor/letter_outgoing_processor.hpp"

namespace kelvora {
namespace {

JSONB Row(std::string_view json) { return boost::json::parse(json).as_object(); }

// The stored value is the last number given, so the next is one more, unless the row's year has
// passed and the count restarts at 1. A row ahead of the clock keeps its own year: 3 in 2028
// becomes 4 in 2028 although the clock says 2027. Going back to 2027 there could hand out a number
// already used.
TEST(OutgoingNumbering, RestartsWithEachYearAndNeverGivesANumberTwice) {
    struct Case {
        const char* name;
        JSONB sequence;
        int year_now;
        std::int64_t n;
        int year;
    };
    const Case cases[] = {
        {"no row", JSONB{}, 2027, 1, 2027},
        {"empty row", Row("{}"), 2027, 1, 2027},
        {"same year counts on", Row(R"({"value": 41, "year": 2027})"), 2027, 42, 2027},
        {"a later year starts at 1", Row(R"({"value": 41, "year": 2026})"), 2027, 1, 2027},
        {"several years later too", Row(R"({"value": 9, "year": 2020})"), 2027, 1, 2027},
        {"a row ahead of this clock keeps its year", Row(R"({"value": 3, "year": 2028})"), 2027, 4, 2028},
        {"no year: the count goes on this year", Row(R"({"value": 12})"), 2027, 13, 2027},
        {"a fraction is truncated", Row(R"({"value": 6.9, "year": 2027.0})"), 2027, 7, 2027},
        {"a count that is text counts as 0", Row(R"({"value": "6", "year": 2027})"), 2027, 1, 2027},
        {"a year that is text counts as none", Row(R"({"value": 6, "year": "2026"})"), 2027, 7, 2027},
    };
    for (const auto& tc : cases) {
        // Puts the row's name on the failures of both checks below.
        SCOPED_TRACE(tc.name);
        const OutgoingNumber got = NextOutgoingNumber(tc.sequence, tc.year_now);
        EXPECT_EQ(got.n, tc.n);
        EXPECT_EQ(got.year, tc.year);
    }
}

// Four digits are a minimum width: 1 is padded to 0001, while 12345 is kept whole. The prefix goes
// in unchanged, so a separator after it has to be part of the prefix, as in "DIN/".
TEST(OutgoingNumbering, FormatsPrefixFourDigitsAndYear) {
    EXPECT_EQ(FormatOutgoingNumber("OUT", {1, 2027}), "OUT0001/2027");
    EXPECT_EQ(FormatOutgoingNumber("DIN/", {42, 2028}), "DIN/0042/2028");
    EXPECT_EQ(FormatOutgoingNumber("OUT", {12345, 2027}), "OUT12345/2027");
}

}  // namespace
}  // namespace kelvora
