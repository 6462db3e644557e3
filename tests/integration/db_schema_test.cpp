#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "integration/support/database.hpp"
#include "integration/support/env.hpp"
#include "internal/repository/record.hpp"
#include "internal/repository/tables.hpp"

// The table descriptors against db/schema.sql: every descriptor's statements must be accepted by the real
// schema, so a column renamed, dropped or retyped on one side fails here rather than at the first request.
namespace kelvora {
namespace {

using itest::TestDatabase;

TEST(TableDescriptors, MatchTheSchema) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    for (const record::TableInfo* t : tables::All()) {
        const std::string name(t->name());
        std::uint64_t all = 0, fields = 0;
        for (std::size_t i = 0; i < t->size(); ++i) {
            all |= std::uint64_t{1} << i;
            if (!t->IsKey(i)) fields |= std::uint64_t{1} << i;
        }
        // Reads: the select list (also what INSERT ... RETURNING reads back).
        try {
            db.Exec("SELECT " + t->SelectList() + " FROM \"" + name + "\" LIMIT 0");
        } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": select list: " << e.what();
        }
        // Writes: planned, not run, so every column and parameter type is checked without data.
        for (const std::string* sql : {&t->InsertSql(all), fields ? &t->UpdateSql(fields) : nullptr}) {
            if (sql == nullptr) continue;
            try {
                db.Exec("PREPARE descriptor_check AS " + *sql + "; DEALLOCATE descriptor_check");
            } catch (const std::exception& e) {
                ADD_FAILURE() << name << ": " << e.what();
            }
        }
        // A column the database fills when the record leaves it empty must have a default there.
        for (std::size_t i = 0; i < t->size(); ++i) {
            if (!(t->flags(i) & (record::kDbId | record::kDbDefault))) continue;
            const std::string column(t->column(i));
            EXPECT_EQ(db.Count("SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema() "
                               "AND table_name = $1 AND column_name = $2 AND column_default IS NOT NULL",
                               {name, column}),
                      1)
                << name << "." << column << " has no default in the schema";
        }
    }
}

}  // namespace
}  // namespace kelvora
