/*
 * Checks which search terms count as searchable by trigram: those with at least three word
 * characters side by side.
 */
#include "internal/repository/text_search.hpp"

#include <gtest/gtest.h>

namespace kelvora {
namespace {

TEST(TextSearchTest, TrigramIndexServesOnlyTermsWithThreeWordCharactersInARow) {
    // Characters are counted, not bytes: éé takes four bytes in UTF-8 and is still too short.
    const struct {
        const char* term;
        bool searchable;
    } cases[] = {
        {"", false},      {"a", false},    {"ab", false},  {"a_b", false},  {"%", false},
        {"ab cd", false}, {"é", false},    {"éé", false},  {"abc", true},   {"x abc y", true},
        {"ééé", true},    {"R/12", false}, {"2025", true}, {"a%bcd", true}, {"Wijaya 1", true},
    };
    for (const auto& c : cases) EXPECT_EQ(TrigramSearchable(c.term), c.searchable) << c.term;
}

}  // namespace
}  // namespace kelvora
