#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

// Every statement the record layer builds from the table descriptors, written out in
// tests/golden/statements.sql: a change to a descriptor or to the layer shows there as a diff to review.
// Run with KELVORA_UPDATE_GOLDEN=1 to rewrite the file after such a change.
namespace kelvora {
namespace {

const std::string kGoldenPath = std::string(KELVORA_SOURCE_DIR) + "/tests/golden/statements.sql";

std::string Statements() {
    std::ostringstream out;
    out << "-- Every statement the record layer builds (internal/repository/record.cpp) from the descriptors in\n"
           "-- internal/repository/tables.cpp. <condition> and <order> stand for the SQL text a repository\n"
           "-- passes; values always travel as $n parameters. Written by tests/unit/record_statements_test.cpp\n"
           "-- (KELVORA_UPDATE_GOLDEN=1 rewrites it).\n";
    for (const record::TableInfo* t : tables::All()) {
        std::uint64_t all = 0, stored = 0, fields = 0;
        for (std::size_t i = 0; i < t->size(); ++i) {
            const std::uint64_t bit = std::uint64_t{1} << i;
            all |= bit;
            // The database fills these when the record leaves them empty.
            if (!(t->flags(i) & (record::kDbId | record::kDbDefault))) stored |= bit;
            if (!t->IsKey(i)) fields |= bit;
        }
        out << "\n-- " << t->name() << "\n";
        out << t->FirstSql("<condition>") << ";\n";
        out << t->FindSql("<condition>", "<order>", true, true, 2) << ";\n";
        out << t->AnySql(t->key().front()) << ";\n";
        out << t->CountSql("<condition>") << ";\n";
        out << t->InsertSql(all) << ";\n";
        if (stored != all) out << t->InsertSql(stored) << ";\n";
        if (fields != 0) out << t->UpdateSql(fields) << ";\n";
        out << t->DeleteSql("<condition>") << ";\n";
    }
    return out.str();
}

TEST(RecordStatements, MatchTheGoldenFile) {
    const std::string got = Statements();
    if (std::getenv("KELVORA_UPDATE_GOLDEN") != nullptr) {
        std::ofstream(kGoldenPath, std::ios::binary) << got;
        GTEST_SKIP() << "rewrote " << kGoldenPath;
    }
    std::ifstream in(kGoldenPath, std::ios::binary);
    ASSERT_TRUE(in) << kGoldenPath << " is missing: run with KELVORA_UPDATE_GOLDEN=1";
    const std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // On a difference, gtest prints both texts; the diff against the file is the review.
    EXPECT_EQ(got, want) << "statements changed: run with KELVORA_UPDATE_GOLDEN=1 and review git diff " << kGoldenPath;
}

}  // namespace
}  // namespace kelvora
