/*
 * Feeds small SQL texts to the functions that take a migration script apart. SplitStatements
 * yields each statement with its text and line, or an error when something is left open. The other
 * functions take SQL text directly: two classify a single statement, and one looks in the head of
 * a whole script for a comment mark. All of them have to see past comments and letter case or
 * quoting to what the SQL really says.
 */
#include "cmd/admin/sql_script.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// How admin migrate reads a migration file: where its statements end and which of them it refuses.
namespace kelvora::admin {
namespace {

// Uses EXPECT because the fatal ASSERT macros return without a value and do not compile in a
// function that returns one. After a failed split the guard below skips the loop, and the caller
// compares against an empty list.
std::vector<std::string> Texts(std::string_view script) {
    auto statements = SplitStatements(script);
    EXPECT_TRUE(statements.has_value()) << (statements ? "" : statements.error().message());
    std::vector<std::string> out;
    if (statements) {
        for (const auto& st : *statements) out.push_back(st.text);
    }
    return out;
}

TEST(SqlScriptTest, SplitsOnlyAtSemicolonsOutsideQuotesBodiesAndComments) {
    // Expected texts lose the closing semicolon and any comments around the statement, but keep
    // comments inside it. A doubled quote continues a string, a backslash escapes a quote only in
    // the E'' form, block comments nest, and $1 opens no dollar body. Empty statements between
    // semicolons yield nothing.
    const struct {
        std::string name;
        std::string script;
        std::vector<std::string> statements;
    } cases[] = {
        {"two statements", "SELECT 1;\nSELECT 2;\n", {"SELECT 1", "SELECT 2"}},
        {"no closing semicolon", "SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
        {"a string", "SELECT 'a;b'';c';", {"SELECT 'a;b'';c'"}},
        {"an escape string", "SELECT E'a\\';b';", {"SELECT E'a\\';b'"}},
        {"a quoted name", "SELECT 1 AS \"x;\"\"y\";", {"SELECT 1 AS \"x;\"\"y\""}},
        {"a dollar body",
         "CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$;",
         {"CREATE FUNCTION f() RETURNS int LANGUAGE plpgsql AS $$ BEGIN RETURN 1; END $$"}},
        {"a tagged body holding $$",
         "DO $fn$ BEGIN PERFORM '$$;'; END $fn$;",
         {"DO $fn$ BEGIN PERFORM '$$;'; END $fn$"}},
        {"a parameter is no body", "SELECT $1; SELECT 2;", {"SELECT $1", "SELECT 2"}},
        {"a line comment", "SELECT 1; -- COMMIT; here\nSELECT 2;", {"SELECT 1", "SELECT 2"}},
        {"a nested comment", "SELECT 1 /* a /* ; */ ; */ + 1;", {"SELECT 1 /* a /* ; */ ; */ + 1"}},
        {"only comments", "-- nothing\n/* at all; */\n;;", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Texts(c.script), c.statements);
    }
}

TEST(SqlScriptTest, StatementsKnowTheirLines) {
    auto statements = SplitStatements("-- head\nSELECT 1;\n\nSELECT '\n';\nSELECT\n2;");
    ASSERT_TRUE(statements.has_value());
    ASSERT_EQ(statements->size(), 3u);
    EXPECT_EQ((*statements)[0].line, 2u);
    EXPECT_EQ((*statements)[1].line, 4u);
    EXPECT_EQ((*statements)[2].line, 6u);
}

TEST(SqlScriptTest, UnclosedQuotesBodiesAndCommentsFail) {
    for (const std::string script :
         {"SELECT 'a;", "SELECT \"a;", "DO $$ BEGIN; END;", "SELECT 1 /* a /* b */;", "SELECT E'a\\';"}) {
        SCOPED_TRACE(script);
        auto statements = SplitStatements(script);
        ASSERT_FALSE(statements.has_value());
        EXPECT_NE(statements.error().message().find("is never closed"), std::string::npos);
    }
}

// The leading words decide, in any case and after any comments. PREPARE and ROLLBACK need care:
// PREPARE TRANSACTION counts while PREPARE q AS does not. BEGIN inside a DO body, COMMIT in a
// string, and names that merely start like a keyword do not count either.
TEST(SqlScriptTest, EveryTransactionControlIsRecognised) {
    const struct {
        std::string statement;
        bool control;
    } cases[] = {
        {"BEGIN", true},
        {"begin transaction isolation level serializable", true},
        {"START TRANSACTION", true},
        {"COMMIT", true},
        {"COMMIT AND CHAIN", true},
        {"  /* done */ commit", true},
        {"-- end of work\nEND", true},
        {"end transaction", true},
        {"ROLLBACK", true},
        {"ABORT", true},
        {"SAVEPOINT a", true},
        {"RELEASE SAVEPOINT a", true},
        {"ROLLBACK TO SAVEPOINT a", true},
        {"PREPARE TRANSACTION 'x'", true},
        {"COMMIT PREPARED 'x'", true},
        {"ROLLBACK PREPARED 'x'", true},
        {"CREATE TABLE commits (id int)", false},
        {"SELECT 'COMMIT'", false},
        {"PREPARE q AS SELECT 1", false},
        {"DO $$ BEGIN PERFORM 1; END $$", false},
        {"CREATE INDEX ending ON t (a)", false},
        {"SET TRANSACTION ISOLATION LEVEL READ COMMITTED", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(IsTransactionControl(c.statement), c.control);
    }
}

// The mark must fill its comment line apart from surrounding blanks and a carriage return; added
// words such as ", later" void it. Once a statement has begun, a mark further down has no effect.
TEST(SqlScriptTest, OutsideTransactionMarkOnlyBeforeTheFirstStatement) {
    EXPECT_TRUE(RunsOutsideTransaction("-- Indexes built concurrently.\n-- migrate: outside a transaction\nSELECT 1;"));
    EXPECT_TRUE(RunsOutsideTransaction("  -- migrate: outside a transaction  \r\nSELECT 1;"));
    EXPECT_FALSE(RunsOutsideTransaction("SELECT 1;\n-- migrate: outside a transaction\nSELECT 2;"));
    EXPECT_FALSE(RunsOutsideTransaction("-- migrate: outside a transaction, later\nSELECT 1;"));
    EXPECT_FALSE(RunsOutsideTransaction("SELECT 1;"));
}

// A name comes back only when both CONCURRENTLY and IF NOT EXISTS are present; otherwise the
// result is empty. Quoted names keep their quotes, so "B idx" is returned as written in the SQL.
TEST(SqlScriptTest, ConcurrentIndexNames) {
    const struct {
        std::string statement;
        std::string name;
    } cases[] = {
        {"CREATE INDEX CONCURRENTLY IF NOT EXISTS a_idx ON t (a)", "a_idx"},
        {"create unique index concurrently if not exists \"B idx\" on t (b)", "\"B idx\""},
        {"-- why\nCREATE INDEX CONCURRENTLY IF NOT EXISTS c_idx ON t (c)", "c_idx"},
        {"CREATE INDEX CONCURRENTLY d_idx ON t (d)", ""},
        {"CREATE INDEX IF NOT EXISTS e_idx ON t (e)", ""},
        {"DROP INDEX CONCURRENTLY IF EXISTS f_idx", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        EXPECT_EQ(ConcurrentIndexName(c.statement), c.name);
    }
}

}  // namespace
}  // namespace kelvora::admin
