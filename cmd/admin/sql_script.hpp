#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/util/error.hpp"

namespace kelvora::admin {

// One statement of a script: its text without the closing semicolon, and the line it starts on.
struct SqlStatement {
    std::string text;
    std::size_t line = 1;
};

// Splits a script into statements at the semicolons that are outside quoted strings ('...', E'...'),
// quoted names ("..."), dollar-quoted bodies ($tag$...$tag$) and comments (-- and nested /* */).
// Statements holding nothing but comments are left out. Fails on a string, name, body or comment that
// the script never closes.
Result<std::vector<SqlStatement>> SplitStatements(std::string_view script);

// The statement's first words, upper-cased, with comments and spacing skipped: "COMMIT AND CHAIN".
std::string LeadingWords(std::string_view statement, std::size_t count);

// True for a statement that begins, ends or marks a transaction (BEGIN, START TRANSACTION, COMMIT, END,
// ROLLBACK, ABORT, SAVEPOINT, RELEASE, PREPARE TRANSACTION, COMMIT PREPARED, ROLLBACK PREPARED).
bool IsTransactionControl(std::string_view statement);

// The line by which a migration declares that it runs outside a transaction, one statement at a time
// (for CREATE INDEX CONCURRENTLY and its like). It must stand among the comments before the first
// statement.
inline constexpr std::string_view kOutsideTransactionMark = "-- migrate: outside a transaction";

// True when the script carries kOutsideTransactionMark before its first statement.
bool RunsOutsideTransaction(std::string_view script);

// The index name of a statement "CREATE [UNIQUE] INDEX CONCURRENTLY IF NOT EXISTS name ...", as written
// (quotes included); empty for any other statement.
std::string ConcurrentIndexName(std::string_view statement);

}  // namespace kelvora::admin
