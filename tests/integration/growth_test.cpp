// Growth of the register: schema migrations (admin migrate), the kept counts of the letter list, the
// index paths of the lists, and ./dev's start-up on a database with many users.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

namespace fs = std::filesystem;

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Joins a path to the source_dir of the test environment, so the tests do not depend on the
// working directory. The argument has to stay relative: std::filesystem's / drops the left side
// when the right side is absolute.
std::string SourceFile(std::string_view relative) {
    return (fs::path(TestEnv::Require().source_dir) / relative).string();
}

// Owns one directory for the length of a test: the constructor makes it, the destructor deletes it
// with its contents. Tests declare it before the child processes that use its paths, so it
// outlives them. It is handed on by const reference, because a copy's destructor would delete the
// directory under the original.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "kelvora-growth-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in the buffer it is given, so it needs
        // the writable data() of a local string, and path_ is assigned once the directory exists.
        // The name is fresh, so tests running side by side do not share files.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // The error_code overload reports a failed removal through ec instead of throwing, which
        // out of a destructor would end the whole test program.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A test database whose public schema is empty, as a new installation's is.
std::unique_ptr<TestDatabase> EmptyDatabase() {
    auto db = std::make_unique<TestDatabase>();
    // A TestDatabase comes with the register's tables, as the tests that use one directly show.
    // Dropping the schema with CASCADE takes those tables and what depends on them, and the second
    // statement puts back an empty public schema for scripts to fill.
    db->Exec("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
    return db;
}

// The working directory of a tool run against the database: infra/local.yaml for it.
std::string ConfiguredDir(const TempDir& tmp, const TestDatabase& db) {
    // The directory is named after the database, so one TempDir can hold the settings of several
    // databases; the first migration test keeps three there.
    const fs::path dir = fs::path(tmp.path()) / db.name();
    fs::create_directories(dir / "infra");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file, so the settings are written out before a tool is started on them.
    std::ofstream(dir / "infra" / "local.yaml") << ConfigYaml(db, 1);
    return dir.string();
}

#ifdef KELVORA_ADMIN_BINARY
// The build passes the tool's path in as a macro. Without it the view is empty, which
// KELVORA_REQUIRE_ADMIN takes as the sign to skip the test.
constexpr std::string_view kAdminBinary = KELVORA_ADMIN_BINARY;
#else
constexpr std::string_view kAdminBinary = {};
#endif

// Starts the tool's migrate command and hands back the running process without waiting, so that a
// test can have two runs going at once. The migrations are the repository's own unless a test
// passes a directory it has put together, and extra arguments such as --status go at the end of
// the command line.
ChildProcess StartMigrate(const std::string& dir, const std::vector<std::string>& extra = {},
                          std::string migrations = SourceFile("db/migrations")) {
    std::vector<std::string> args{std::string(kAdminBinary), "migrate", "--dir", std::move(migrations)};
    args.insert(args.end(), extra.begin(), extra.end());
    return ChildProcess(dir, args, {"ENV_MODE=local"});
}

ProcessRun Migrate(const std::string& dir, const std::vector<std::string>& extra = {}) {
    return StartMigrate(dir, extra).Wait();
}

// Treats an empty text as a failure to read. SQL run from an empty string would do nothing, and a
// test would then go on against a schema that was never loaded.
std::string LoadFile(const std::string& path) {
    std::string text = ReadAll(path);
    if (text.empty()) throw std::runtime_error("cannot read " + path);
    return text;
}

// The schema as pg_dump prints it, without the per-run random key lines.
std::string SchemaDump(const TestDatabase& db, const TempDir& tmp) {
    const TestEnv& env = TestEnv::Require();
    // Two databases count as alike when pg_dump prints the same text for both. --no-owner leaves
    // out the ownership statements, and the password goes through PGPASSWORD because pg_dump has
    // no option that takes one and would otherwise prompt.
    ProcessRun run = ChildProcess(tmp.path(),
                                  {env.pg_bin + "/pg_dump", "--schema-only", "--no-owner", "-h", db.host(), "-p",
                                   db.port(), "-U", db.user(), db.name()},
                                  {"PGPASSWORD=" + db.password()})
                         .Wait();
    // A failed dump throws instead of returning what was printed, since two empty outputs would
    // compare as equal.
    if (run.status != 0) throw std::runtime_error("pg_dump failed: " + run.Describe());
    std::istringstream lines(run.out);
    std::string line, out;
    while (std::getline(lines, line)) {
        // The key on these lines is drawn anew for a run, so with them left in, two dumps of one
        // and the same schema would differ.
        if (line.starts_with("\\restrict") || line.starts_with("\\unrestrict")) continue;
        out += line + "\n";
    }
    return out;
}

// Renders the bookkeeping as one line of version and name per row, in version order, so that two
// databases can be compared as text and a failure shows the rows themselves. Both columns are
// dereferenced, so neither may be null.
std::string MigrationRows(TestDatabase& db) {
    std::string out;
    for (const auto& row : db.Exec("SELECT version, name FROM schema_migrations ORDER BY version")) {
        out += *row[0] + " " + *row[1] + "\n";
    }
    return out;
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in and has to
// leave the test itself. The do-while wrapper makes the two checks one statement, so they stay
// together after an if.
#define KELVORA_REQUIRE_ADMIN()                                         \
    do {                                                                \
        KELVORA_REQUIRE_TEST_ENV();                                     \
        if (kAdminBinary.empty()) GTEST_SKIP() << "admin is not built"; \
    } while (0)

// ---- Migrations ----

TEST(MigrationTest, ReleasedSchemaAndEmptyDatabaseMigrateToExactlyTheSchemaFile) {
    // Brings the schema to its present form by three routes, from the first release, from nothing
    // and from schema.sql, and asks that the results cannot be told apart. A migration that
    // changes the schema without the matching change to schema.sql, or the other way round, fails
    // here.
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    // An installation of the first release: its schema, no bookkeeping.
    auto released = EmptyDatabase();
    released->Exec(LoadFile(SourceFile("db/migrations/0001_initial.sql")));
    auto empty = EmptyDatabase();
    auto fresh = EmptyDatabase();
    fresh->Exec(LoadFile(SourceFile("db/schema.sql")));

    const std::string released_dir = ConfiguredDir(tmp, *released);
    // Asked for before the tool has migrated anything: the database has the first release's tables
    // but no record of them, and --status must cope with that. The expected text includes the tab
    // between name and state.
    ProcessRun before = Migrate(released_dir, {"--status"});
    ASSERT_EQ(before.status, 0) << before.Describe();
    EXPECT_TRUE(Contains(before.out, "0002_register_growth\tpending")) << before.out;

    ProcessRun first = Migrate(released_dir);
    ASSERT_EQ(first.status, 0) << first.Describe();
    // The wording tells two treatments apart. The tables of 0001 are there already, so its file is
    // recorded without being run, while 0002 is really applied.
    EXPECT_TRUE(Contains(first.out, "recorded 0001_initial as applied")) << first.out;
    EXPECT_TRUE(Contains(first.out, "applied 0002_register_growth")) << first.out;
    ProcessRun again = Migrate(released_dir);
    ASSERT_EQ(again.status, 0) << again.Describe();
    EXPECT_TRUE(Contains(again.out, "up to date")) << again.out;
    // Version numbers are padded with zeros, so "applied 0" is how a message such as "applied
    // 0002_register_growth" begins. One search thus covers the versions below 1000, and "recorded
    // 0001_initial as applied" would not match it.
    EXPECT_FALSE(Contains(again.out, "applied 0")) << again.out;

    ProcessRun from_nothing = Migrate(ConfiguredDir(tmp, *empty));
    ASSERT_EQ(from_nothing.status, 0) << from_nothing.Describe();
    EXPECT_TRUE(Contains(from_nothing.out, "applied 0001_initial")) << from_nothing.out;
    // The schema file records itself as fully migrated: nothing to apply.
    ProcessRun on_fresh = Migrate(ConfiguredDir(tmp, *fresh));
    ASSERT_EQ(on_fresh.status, 0) << on_fresh.Describe();
    EXPECT_TRUE(Contains(on_fresh.out, "up to date")) << on_fresh.out;

    // schema.sql is the standard the two migrated databases are held to. The run on the fresh
    // database reported nothing to apply, so its dump shows what the file itself creates.
    const std::string expected = SchemaDump(*fresh, tmp);
    EXPECT_EQ(SchemaDump(*released, tmp), expected);
    EXPECT_EQ(SchemaDump(*empty, tmp), expected);
    // --schema-only leaves table rows out of the dumps, so the bookkeeping is compared by itself:
    // the same versions under the same names by all three routes.
    const std::string rows = MigrationRows(*fresh);
    EXPECT_EQ(MigrationRows(*released), rows);
    EXPECT_EQ(MigrationRows(*empty), rows);
    // Every file is listed, and schema.sql lists no migration that has no file.
    std::size_t files = 0;
    // The comparison yields a bool that is added as 0 or 1, so other kinds of file in the
    // directory do not count. Together with the equal rows above, this number ties schema.sql's
    // own list of migrations to the files on disk.
    for (const auto& e : fs::directory_iterator(SourceFile("db/migrations"))) files += e.path().extension() == ".sql";
    EXPECT_EQ(static_cast<std::size_t>(fresh->Count("SELECT count(*) FROM schema_migrations")), files);

    ProcessRun status = Migrate(released_dir, {"--status"});
    ASSERT_EQ(status.status, 0) << status.Describe();
    EXPECT_FALSE(Contains(status.out, "pending")) << status.out;
}

TEST(MigrationTest, TwoConcurrentRunsApplyEachMigrationOnce) {
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    auto db = EmptyDatabase();
    db->Exec(LoadFile(SourceFile("db/migrations/0001_initial.sql")));
    const std::string dir = ConfiguredDir(tmp, *db);
    // Both runs are started before either is waited for, which lets them meet in the database.
    // Version 2 is still to be done, since just the schema of 0001 was loaded beforehand.
    ChildProcess a = StartMigrate(dir);
    ChildProcess b = StartMigrate(dir);
    ProcessRun ra = a.Wait();
    ProcessRun rb = b.Wait();
    ASSERT_EQ(ra.status, 0) << ra.Describe();
    ASSERT_EQ(rb.status, 0) << rb.Describe();
    // One of them did the work, the other found it done.
    EXPECT_NE(Contains(ra.out, "applied 0002"), Contains(rb.out, "applied 0002")) << ra.out << rb.out;
    // The EXPECT_NE above compares two bools, so it fails when both runs claim 0002 as well as
    // when neither does. The difference of the two counts here is the number of surplus rows:
    // versions 1, 2, 2 would give 3 - 2 = 1. The next query makes sure that version 2 was recorded
    // at all.
    EXPECT_EQ(db->Count("SELECT count(*) - count(DISTINCT version) FROM schema_migrations"), 0);
    EXPECT_EQ(db->Count("SELECT count(*) FROM schema_migrations WHERE version = 2"), 1);
}

TEST(MigrationTest, FailingOrMisnamedFilesChangeNothing) {
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    auto db = EmptyDatabase();
    // One database serves the whole table of cases. Its schema starts out empty, so the first run
    // has to create schema_migrations, which the counts at the end of the loop read in this case
    // and the following ones.
    const std::string dir = ConfiguredDir(tmp, *db);
    const struct {
        std::string file;
        std::string text;
        std::string error;
    } cases[] = {
        {"0002_broken.sql", "CREATE TABLE half_done (id int);\nSELECT 1 / 0;\n", "division by zero"},
        {"0002_commits.sql", "CREATE TABLE half_done (id int);\nCOMMIT;\n",
         "must not contain BEGIN, COMMIT or ROLLBACK"},
        // Transaction controls anywhere a statement may begin, in every spelling the server takes.
        {"0002_commits_mid_line.sql", "CREATE TABLE half_done (id int); COMMIT; CREATE TABLE later (id int);\n",
         "line 1: COMMIT controls the transaction"},
        {"0002_ends.sql", "CREATE TABLE half_done (id int);\nEND;\n", "line 2: END controls the transaction"},
        {"0002_chains.sql", "CREATE TABLE half_done (id int);\ncommit and chain;\n",
         "line 2: COMMIT AND CHAIN controls the transaction"},
        {"0002_commented.sql", "CREATE TABLE half_done (id int); /* done */ Commit /* now */;\n",
         "COMMIT controls the transaction"},
        {"0002_savepoint.sql", "SAVEPOINT a;\nCREATE TABLE half_done (id int);\nRELEASE a;\n",
         "SAVEPOINT A controls the transaction"},
        {"0002_outside_commits.sql", "-- migrate: outside a transaction\nCREATE TABLE half_done (id int);\nBEGIN;\n",
         "BEGIN controls the transaction"},
        // A procedure's own COMMIT is refused by the server inside the tool's transaction.
        {"0002_procedure_commits.sql", "CREATE TABLE half_done (id int);\nDO $$ BEGIN COMMIT; END $$;\n",
         "invalid transaction termination"},
        {"0002_unclosed.sql", "CREATE TABLE half_done (id int);\nSELECT 'COMMIT;\n", "is never closed"},
        {"2_badly_named.sql", "CREATE TABLE half_done (id int);\n", "is not named NNNN_name.sql"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // A directory per case keeps the earlier cases' files out of the run. The copy of 0001
        // goes into each, so that the file under test stands next to a valid first migration.
        const fs::path files = fs::path(tmp.path()) / ("files-" + c.file);
        fs::create_directories(files);
        fs::copy_file(SourceFile("db/migrations/0001_initial.sql"), files / "0001_initial.sql");
        std::ofstream(files / c.file) << c.text;
        ProcessRun run = StartMigrate(dir, {}, files.string()).Wait();
        // The exact status 1 is asked for, not merely a non-zero one, and the message has to be on
        // stderr.
        EXPECT_EQ(run.status, 1) << run.Describe();
        EXPECT_TRUE(Contains(run.err, c.error)) << run.Describe();
        // For a file run in a transaction, the rollback takes half_done away.
        // 0002_outside_commits.sql has no rollback to rely on: its CREATE TABLE stands before the
        // BEGIN and would last once run, so a count of 0 there means the file was refused before
        // its first statement.
        EXPECT_EQ(db->Count("SELECT count(*) FROM pg_tables WHERE tablename = 'half_done'"), 0);
        EXPECT_EQ(db->Count("SELECT count(*) FROM schema_migrations WHERE version = 2"), 0);
    }
}

TEST(MigrationTest, OutsideTransactionFileRunsStatementByStatementAndRepeatsAfterAFailure) {
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    auto db = EmptyDatabase();
    const std::string dir = ConfiguredDir(tmp, *db);
    const fs::path files = fs::path(tmp.path()) / "files";
    fs::create_directories(files);
    fs::copy_file(SourceFile("db/migrations/0001_initial.sql"), files / "0001_initial.sql");
    // The two equal rows are what makes the unique index fail later. The table is made by the test
    // and not by a migration file, so its data can be mended between the runs.
    db->Exec("CREATE TABLE concurrent_t (a int); INSERT INTO concurrent_t VALUES (1), (1)");
    // The unique build fails on the duplicate: the index stays behind invalid, the table made before it stays.
    const std::string file =
        "-- Built while the office works.\n-- migrate: outside a transaction\n"
        "CREATE TABLE IF NOT EXISTS concurrent_made (id int);\n"
        "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS concurrent_t_a_idx ON concurrent_t (a);\n";
    std::ofstream(files / "0002_concurrent.sql") << file;

    ProcessRun status = StartMigrate(dir, {"--status"}, files.string()).Wait();
    ASSERT_EQ(status.status, 0) << status.Describe();
    EXPECT_TRUE(Contains(status.out, "0002_concurrent\tpending\t(outside a transaction")) << status.out;

    ProcessRun failed = StartMigrate(dir, {}, files.string()).Wait();
    EXPECT_EQ(failed.status, 1) << failed.Describe();
    EXPECT_TRUE(Contains(failed.err, "outside a transaction) failed at line 4")) << failed.Describe();
    EXPECT_EQ(db->Count("SELECT count(*) FROM pg_tables WHERE tablename = 'concurrent_made'"), 1);
    // The cast to regclass raises an error when no such index exists, so a count of 1 means that
    // the index is in the catalog and marked invalid, not that it is missing.
    EXPECT_EQ(db->Count("SELECT count(*) FROM pg_index WHERE indexrelid = 'concurrent_t_a_idx'::regclass "
                        "AND NOT indisvalid"),
              1);
    // No record is written after a failure, so the next run starts the file from its first
    // statement again. The table is then already there, which is why its statement says IF NOT
    // EXISTS.
    EXPECT_EQ(db->Count("SELECT count(*) FROM schema_migrations WHERE version = 2"), 0);

    // Mended data, the same file again: the invalid index is built anew and the file recorded.
    db->Exec("DELETE FROM concurrent_t WHERE ctid <> (SELECT min(ctid) FROM concurrent_t)");
    // The two rows hold the same value, so the deletion above could tell them apart only by ctid,
    // their place in the table. One row remains, and the index can now be unique.
    ProcessRun again = StartMigrate(dir, {}, files.string()).Wait();
    ASSERT_EQ(again.status, 0) << again.Describe();
    EXPECT_TRUE(Contains(again.out, "applied 0002_concurrent")) << again.out;
    // Success and a record alone would not prove the repair. IF NOT EXISTS goes by the name, and
    // PostgreSQL would skip the statement without an error if the invalid index were still there.
    // indisvalid shows that the leftover was cleared and the index really built.
    EXPECT_EQ(db->Count("SELECT count(*) FROM pg_index WHERE indexrelid = 'concurrent_t_a_idx'::regclass "
                        "AND indisvalid AND indisunique"),
              1);
    EXPECT_EQ(db->Count("SELECT count(*) FROM schema_migrations WHERE version = 2"), 1);
}

TEST(MigrationTest, SearchDocumentsFillKeepsLettersChangedWhileItRuns) {
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    auto db = EmptyDatabase();
    const std::string dir = ConfiguredDir(tmp, *db);
    const fs::path before = fs::path(tmp.path()) / "before";
    fs::create_directories(before);
    // Copies the migrations before 0014. Plain string order is enough because the numbers have
    // four digits: a name starting with "0013" sorts before "0014", while "0014_search.sql" is
    // longer than "0014" and sorts after it. Migrations with higher numbers stay out in the same
    // way.
    for (const auto& e : fs::directory_iterator(SourceFile("db/migrations"))) {
        if (e.path().filename().string() < "0014") fs::copy_file(e.path(), before / e.path().filename());
    }
    ProcessRun earlier = StartMigrate(dir, {}, before.string()).Wait();
    ASSERT_EQ(earlier.status, 0) << earlier.Describe();

    const CreatedUser clerk = CreateUser(*db);
    // One letter for each fate: N1 is renamed, N2 discussed, N3 removed, and N4 left alone until
    // the fill reaches it. They are stored before 0014 has run, so its triggers do not see these
    // inserts.
    db->Exec(
        "INSERT INTO letters_incoming (letter_number, subject, created_by, created_at) "
        "SELECT 'N' || g, 'Subject ' || g, $1, now() FROM generate_series(1, 4) g",
        {clerk.id});
    // The file's statements up to the fill, as a run stopped there leaves them; then changes that only the
    // triggers see.
    const std::string file = LoadFile(SourceFile("db/migrations/0014_search.sql"));
    // The comment line in 0014_search.sql serves as the cut mark, so its wording must stay.
    // Without the check a changed wording would give npos, substr would return the whole file, and
    // the fill would run before the changes the test wants to make.
    const std::size_t fill = file.find("-- The letters already stored");
    ASSERT_NE(fill, std::string::npos);
    db->Exec(file.substr(0, fill));
    db->Exec("UPDATE letters_incoming SET subject = 'Renamed' WHERE letter_number = 'N1'");
    db->Exec(
        "INSERT INTO letter_incoming_discussions (letter_id, user_id, message, created_at) "
        "SELECT id, $1, 'Discussed', now() FROM letters_incoming WHERE letter_number = 'N2'",
        {clerk.id});
    db->Exec("UPDATE letters_incoming SET deleted_at = now() WHERE letter_number = 'N3'");
    // N1 and N2 have a document, written through the triggers. N3 is removed and has none, and N4
    // is untouched and waits for the fill.
    EXPECT_EQ(db->Count("SELECT count(*) FROM letter_search_documents"), 2);

    // The full set of migrations now runs 0014 from its start, over what its first part left
    // behind, so the file's opening statements have to bear repetition.
    ProcessRun rest = Migrate(dir);
    ASSERT_EQ(rest.status, 0) << rest.Describe();
    EXPECT_TRUE(Contains(rest.out, "applied 0014_search")) << rest.out;
    const auto matches = [&](std::string_view word) {
        return db->Count(
            "SELECT count(*) FROM letter_search_documents "
            "WHERE document @@ to_tsquery('public.letter_search', $1)",
            {std::string(word)});
    };
    // One match each shows that the fill neither replaced N1's and N2's documents with older
    // content nor wrote second ones.
    EXPECT_EQ(matches("renamed"), 1);
    EXPECT_EQ(matches("discussed"), 1);
    // N1, N2 and N4: the fill added the untouched letter and did not bring back the removed one.
    EXPECT_EQ(db->Count("SELECT count(*) FROM letter_search_documents"), 3);
    // Every document equals the one a rebuild from the letters writes.
    db->Exec("CREATE TABLE filled_documents AS SELECT * FROM letter_search_documents");
    // The emptied table has to be refilled from the letters as part of the TRUNCATE. If it stayed
    // empty, the comparison below would count the three saved documents. It takes the rows missing
    // on either side, so 0 means the two sets are equal.
    db->Exec("TRUNCATE letter_search_documents");
    EXPECT_EQ(db->Count("SELECT count(*) FROM ((SELECT * FROM filled_documents EXCEPT SELECT * FROM "
                        "letter_search_documents) UNION ALL (SELECT * FROM letter_search_documents EXCEPT "
                        "SELECT * FROM filled_documents)) d"),
              0);
}

// ---- The kept counts ----

// Rows where the kept counts differ from a count of the table (0 when exact).
long long CountMismatches(TestDatabase& db) {
    // Adds up three comparisons: total and status counts, letters per day of creation, letters per
    // due day. A wrong count shows twice: 5 actual against 4 kept leaves one row on either side,
    // giving 2. Status and day rows at zero are left out because GROUP BY yields no row for an
    // empty group; the overall row is compared even at zero, as a plain count(*) returns a row for
    // an empty table. Days are 24-hour bins from 2000-01-01 UTC, and letters without created_at
    // fall on the day 'infinity'.
    return db.Count(
        "WITH actual AS (SELECT false AS by_status, '' AS status, count(*) AS live FROM letters_incoming "
        "                WHERE deleted_at IS NULL "
        "                UNION ALL SELECT true, status, count(*) FROM letters_incoming WHERE deleted_at IS NULL "
        "                GROUP BY status), "
        "     kept AS (SELECT by_status, status, live FROM letters_incoming_counts WHERE live <> 0 OR NOT by_status), "
        "     days AS (SELECT COALESCE(date_bin('24 hours', created_at, timestamptz '2000-01-01 00:00:00+00'), "
        "                              'infinity') AS day, count(*) AS live "
        "              FROM letters_incoming WHERE deleted_at IS NULL GROUP BY 1), "
        "     kept_days AS (SELECT day, live FROM letters_incoming_search_days WHERE live <> 0), "
        "     due_days AS (SELECT date_bin('24 hours', due_date, timestamptz '2000-01-01 00:00:00+00') AS day, "
        "                         count(*) AS live "
        "                  FROM letters_incoming WHERE deleted_at IS NULL AND due_date IS NOT NULL GROUP BY 1), "
        "     kept_due_days AS (SELECT day, live FROM letters_incoming_search_due_days WHERE live <> 0) "
        "SELECT (SELECT count(*) FROM ((SELECT * FROM actual EXCEPT SELECT * FROM kept) "
        "                              UNION ALL (SELECT * FROM kept EXCEPT SELECT * FROM actual)) d) + "
        "       (SELECT count(*) FROM ((SELECT * FROM days EXCEPT SELECT * FROM kept_days) "
        "                              UNION ALL (SELECT * FROM kept_days EXCEPT SELECT * FROM days)) e) + "
        "       (SELECT count(*) FROM ((SELECT * FROM due_days EXCEPT SELECT * FROM kept_due_days) "
        "                              UNION ALL (SELECT * FROM kept_due_days EXCEPT SELECT * FROM due_days)) f)");
}

// Rows where the search table differs from the live letters (0 when in step).
long long SearchMismatches(TestDatabase& db) {
    // The search table holds subject and reference_number in lower case, so the letters' texts are
    // lowered before comparing. EXCEPT treats two nulls as equal, which lets a letter without a
    // due date or reference match its kept row. A letter with a stale row counts as 2, once for
    // the true row and once for the kept one.
    return db.Count(
        "WITH actual AS (SELECT id, status, created_at, due_date, lower(subject), lower(reference_number) "
        "                FROM letters_incoming WHERE deleted_at IS NULL), "
        "     kept AS (SELECT id, status, created_at, due_date, subject, reference_number FROM "
        "letters_incoming_search) "
        "SELECT count(*) FROM ((SELECT * FROM actual EXCEPT SELECT * FROM kept) "
        "                      UNION ALL (SELECT * FROM kept EXCEPT SELECT * FROM actual)) d");
}

// Runs a chain of writes, each on the state the one before left, and compares the kept tables with
// a full recount after each. The statement is printed on a mismatch, which points to the kind of
// write that lost step.
TEST(LetterCountTest, KeptCountsFollowEveryKindOfWrite) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db);
    // Of the 300 letters, every tenth is stored already removed, 30 in all, so the insert itself
    // must tell live rows from removed ones. PostgreSQL arrays start at 1, hence 1 + g % 3: g = 3
    // gives 'new', g = 1 'read' and g = 2 'done'. The clerk's id is joined into the text because
    // the statements run without parameters.
    const std::string insert =
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, deleted_at) "
        "SELECT 'N' || g, 'Subject ' || g, (ARRAY['new', 'read', 'done'])[1 + g % 3], '" +
        clerk.id + "', now(), CASE WHEN g % 10 = 0 THEN now() END FROM generate_series(1, 300) g";
    // The order matters: letters change status, are removed, and come back with a new status in
    // the same update, which changes the total and a status count together. updated_at is a column
    // the comparisons do not look at, so that update must leave the kept tables as they were. The
    // insert at the end repeats the first one on the emptied table, to see that counting starts
    // again from zero.
    const std::string statements[] = {
        insert,
        "UPDATE letters_incoming SET status = 'archived' WHERE status = 'read' AND letter_number LIKE 'N1%'",
        "UPDATE letters_incoming SET deleted_at = now() WHERE status = 'done' AND deleted_at IS NULL",
        "UPDATE letters_incoming SET deleted_at = NULL, status = 'new' WHERE letter_number LIKE 'N2%'",
        "UPDATE letters_incoming SET subject = 'Été à Ünïcode ' || letter_number, reference_number = 'RÉF-' || "
        "letter_number WHERE letter_number LIKE '%7'",
        "UPDATE letters_incoming SET due_date = now() WHERE letter_number LIKE '%8'",
        "UPDATE letters_incoming SET updated_at = now()",
        "DELETE FROM letters_incoming WHERE letter_number LIKE 'N3%'",
        "TRUNCATE letters_incoming CASCADE",
        insert,
    };
    // Compared before the first write as well, so that a mismatch already present in an empty
    // register is not blamed on a statement.
    EXPECT_EQ(CountMismatches(db), 0);
    for (const auto& sql : statements) {
        db.Exec(sql);
        EXPECT_EQ(CountMismatches(db), 0) << sql;
        EXPECT_EQ(SearchMismatches(db), 0) << sql;
        if (sql.starts_with("UPDATE letters_incoming SET subject")) {
            // The search's form of a text query finds exactly what ILIKE finds, wildcards and letter case included.
            for (const std::string q : {"%été%", "%ÉTÉ À%", "%ü_ï%", "%rÉf-n1%", "%n2_7", "%", "%\\_%", "%N1%7"}) {
                // The search side lowers the pattern and uses LIKE on text stored in lower case;
                // the other side asks the letters with ILIKE. "%ü_ï%" is meant to find "Ünïcode",
                // the underscore standing for the n. The doubled backslash of the C++ text reaches
                // the server as a single one, which makes the underscore after it a literal
                // character and not a wildcard.
                EXPECT_EQ(db.Count("SELECT count(*) FROM letters_incoming_search "
                                   "WHERE subject LIKE lower($1) OR reference_number LIKE lower($1)",
                                   {q}),
                          db.Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL "
                                   "AND (subject ILIKE $1 OR reference_number ILIKE $1)",
                                   {q}))
                    << q;
            }
        }
    }
}

// Rows where the disposition inbox or its counts differ from what the dispositions, their targets and
// the letters' liveness make them (0 when in step).
long long DispositionInboxMismatches(TestDatabase& db) {
    // Rebuilds the inbox from its sources and compares. DISTINCT folds a disposition sent twice to
    // one department into the single inbox row it should have, and EXCEPT ALL, unlike EXCEPT,
    // notices when the kept table holds that row twice. The counts are compared with the inbox's
    // own rows and not with the sources, so an error in either table adds to the sum. Counts with
    // both numbers at zero are ignored, since a department without rows forms no group.
    return db.Count(
        "WITH actual AS (SELECT DISTINCT t.department_id, d.id, d.created_at, d.read_at IS NULL "
        "                FROM letter_incoming_dispositions d "
        "                JOIN letters_incoming l ON l.id = d.letter_id AND l.deleted_at IS NULL "
        "                JOIN letter_incoming_dispositions_department t ON t.letter_incoming_disposition_id = d.id), "
        "     kept AS (SELECT department_id, disposition_id, created_at, unread FROM letter_disposition_inbox), "
        "     counted AS (SELECT department_id, count(*) AS live, count(*) FILTER (WHERE unread) AS unread "
        "                 FROM letter_disposition_inbox GROUP BY department_id), "
        "     counts AS (SELECT department_id, live, unread FROM letter_disposition_inbox_counts "
        "                WHERE live <> 0 OR unread <> 0) "
        "SELECT (SELECT count(*) FROM ((SELECT * FROM actual EXCEPT ALL SELECT * FROM kept) "
        "                              UNION ALL (SELECT * FROM kept EXCEPT ALL SELECT * FROM actual)) a) + "
        "       (SELECT count(*) FROM ((SELECT * FROM counted EXCEPT SELECT * FROM counts) "
        "                              UNION ALL (SELECT * FROM counts EXCEPT SELECT * FROM counted)) b)");
}

TEST(DispositionInboxTest, KeptInboxFollowsEveryKindOfWrite) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db, {.departments = {"SEC"}});
    // The codes D1 to D4 mark the departments that receive dispositions; the clerk's own, SEC,
    // does not match LIKE 'D%'.
    db.Exec(
        "INSERT INTO departments (name, code, path) SELECT 'D' || g, 'D' || g, '/D' || g FROM generate_series(1, 4) g");
    db.Exec(
        "INSERT INTO letters_incoming (letter_number, subject, created_by, created_at) "
        "SELECT 'I' || g, 'Inbox ' || g, '" +
        clerk.id + "', now() - g * interval '1 minute' FROM generate_series(1, 30) g");
    // Three dispositions per letter, each sent to one to three departments (a pair twice for some).
    const std::string statements[] = {
        "INSERT INTO letter_incoming_dispositions (letter_id, created_by, created_at) "
        "SELECT l.id, l.created_by, l.created_at + k * interval '1 second' FROM letters_incoming l, "
        "generate_series(1, 3) k",
        "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id) "
        "SELECT d.id, dep.id FROM letter_incoming_dispositions d JOIN departments dep ON dep.code LIKE 'D%' "
        "WHERE (('x' || substr(d.id::text, 1, 4))::bit(16)::int + ascii(right(dep.code, 1))) % 3 <> 0",
        "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id) "
        "SELECT letter_incoming_disposition_id, department_id FROM letter_incoming_dispositions_department "
        "WHERE letter_incoming_disposition_id::text LIKE '%1'",
        "UPDATE letter_incoming_dispositions SET read_at = now() WHERE id::text LIKE '%2' OR id::text LIKE '%3'",
        "UPDATE letter_incoming_dispositions SET read_at = NULL WHERE id::text LIKE '%3'",
        "UPDATE letter_incoming_dispositions SET notes = 'Noted'",
        "UPDATE letter_incoming_dispositions SET created_at = created_at - interval '1 hour' WHERE id::text LIKE '%4'",
        "UPDATE letters_incoming SET deleted_at = now() WHERE letter_number LIKE 'I1%'",
        "UPDATE letters_incoming SET deleted_at = NULL WHERE letter_number = 'I12'",
        "UPDATE letters_incoming SET status = 'read'",
        "UPDATE letter_incoming_dispositions SET letter_id = (SELECT id FROM letters_incoming WHERE letter_number = "
        "'I15') WHERE id::text LIKE '%5'",
        "UPDATE letter_incoming_dispositions_department SET department_id = (SELECT id FROM departments WHERE code = "
        "'D1') WHERE id::text LIKE '%6'",
        "DELETE FROM letter_incoming_dispositions_department WHERE id::text LIKE '%7'",
        "DELETE FROM letter_incoming_dispositions WHERE id::text LIKE '%8'",
        "DELETE FROM letters_incoming WHERE letter_number LIKE 'I2%'",
        "TRUNCATE letter_disposition_inbox",
        "TRUNCATE letter_disposition_inbox_counts",
        "TRUNCATE letter_disposition_inbox, letter_disposition_inbox_counts",
        "TRUNCATE letter_incoming_dispositions_department",
        "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id) "
        "SELECT d.id, dep.id FROM letter_incoming_dispositions d JOIN departments dep ON dep.code IN ('D1', 'D2')",
        "TRUNCATE letter_disposition_inbox_counts, letter_incoming_dispositions_department, "
        "letter_disposition_inbox, letter_incoming_dispositions, letters_incoming CASCADE",
    };
    // The ids are hexadecimal text, so a pattern on the last digit such as '%4' picks roughly one
    // row in sixteen. Sending is decided from the start of the id and the last character of the
    // department's code. With 1 from the id and character codes 49 to 52 for D1 to D4, the sums
    // are 50, 51, 52 and 53; 51 is the one divisible by 3, so D2 is left out.
    EXPECT_EQ(DispositionInboxMismatches(db), 0);
    for (const auto& sql : statements) {
        db.Exec(sql);
        // Some statements truncate the inbox or its counts while the dispositions keep their rows.
        // There the kept tables must come out filled again and not empty, or the comparison
        // reports the missing rows.
        EXPECT_EQ(DispositionInboxMismatches(db), 0) << sql;
    }
    // Agreement between the tables says nothing about their size. The last statement empties the
    // letters and their dispositions, so the inbox has to end empty too.
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_disposition_inbox"), 0);
}

// Does for letters sent to users what the test above does for dispositions. More can change here:
// the read and completed times, the recipient, the letter a receipt belongs to, and that letter's
// due date.
TEST(ReceiptInboxTest, KeptReceiptsFollowEveryKindOfWrite) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db, {.departments = {"SEC"}});
    std::vector<std::string> users;
    for (int i = 0; i < 4; ++i) users.push_back(CreateUser(db).id);
    // Stands in two of the inserts as a derived table named u, which gives receipts to the four
    // users made here and leaves the clerk out.
    const std::string some_users = "(SELECT id FROM users WHERE id IN ('" + users[0] + "', '" + users[1] + "', '" +
                                   users[2] + "', '" + users[3] + "'))";
    // Due times run from nine hours ago for R1, since 1 - 10 = -9, to twenty hours ahead for R30,
    // so the receipts cover both overdue letters and letters still in time.
    db.Exec(
        "INSERT INTO letters_incoming (letter_number, subject, created_by, created_at, due_date) "
        "SELECT 'R' || g, 'Receipt ' || g, '" +
        clerk.id +
        "', now() - g * interval '1 minute', now() + (g - 10) * interval '1 hour' "
        "FROM generate_series(1, 30) g");
    const std::string statements[] = {
        // Each letter to two or three of the users; some users twice (two departments).
        "INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, status, created_at) "
        "SELECT l.id, u.id, 'new', now() FROM letters_incoming l, " +
            some_users + " u WHERE (ascii(right(l.letter_number, 1)) + ascii(left(u.id::text, 1))) % 4 <> 0",
        "INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, status, created_at) "
        "SELECT letter_id, recipient_user_id, status, created_at FROM letter_incoming_recipients "
        "WHERE id::text LIKE '%1'",
        "INSERT INTO letter_incoming_recipients (letter_id, recipient_department_id, status, created_at) "
        "SELECT id, (SELECT id FROM departments WHERE code = 'SEC'), 'new', now() FROM letters_incoming",
        "UPDATE letter_incoming_recipients SET read_at = now(), status = 'read' WHERE id::text LIKE '%2'",
        "UPDATE letter_incoming_recipients SET read_at = now(), status = 'read' "
        "WHERE letter_id IN (SELECT letter_id FROM letter_incoming_recipients WHERE id::text LIKE '%3')",
        "UPDATE letter_incoming_recipients SET completed_at = now(), read_at = COALESCE(read_at, now()), "
        "status = 'completed' WHERE id::text LIKE '%4' OR id::text LIKE '%5'",
        "UPDATE letter_incoming_recipients SET completed_at = NULL, status = 'read' WHERE id::text LIKE '%5'",
        "UPDATE letter_incoming_recipients SET created_at = now() - interval '1 day'",
        "UPDATE letter_incoming_recipients SET recipient_user_id = '" + users[0] +
            "' WHERE id::text LIKE '%6' AND recipient_user_id IS NOT NULL",
        "UPDATE letter_incoming_recipients SET letter_id = (SELECT id FROM letters_incoming WHERE letter_number = "
        "'R15') WHERE id::text LIKE '%7'",
        "UPDATE letters_incoming SET due_date = now() - interval '1 day' WHERE letter_number LIKE 'R2%'",
        "UPDATE letters_incoming SET created_at = created_at - interval '1 hour' WHERE letter_number LIKE '%9'",
        "UPDATE letters_incoming SET deleted_at = now() WHERE letter_number LIKE 'R1%'",
        "UPDATE letters_incoming SET deleted_at = NULL WHERE letter_number = 'R12'",
        "UPDATE letters_incoming SET status = 'read', subject = subject || '.'",
        "DELETE FROM letter_incoming_recipients WHERE id::text LIKE '%8'",
        "DELETE FROM letters_incoming WHERE letter_number LIKE 'R2%'",
        "TRUNCATE letter_inbox_receipts",
        "TRUNCATE letter_inbox_receipt_counts",
        "TRUNCATE letter_inbox_receipts, letter_inbox_receipt_counts",
        "TRUNCATE letter_incoming_recipients",
        "INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, status, created_at) "
        "SELECT l.id, u.id, 'new', now() FROM letters_incoming l, " +
            some_users + " u",
        "TRUNCATE letter_inbox_receipt_counts, letter_incoming_recipients, letter_inbox_receipts, "
        "letters_incoming CASCADE",
    };
    EXPECT_EQ(ReceiptInboxMismatches(db), 0);
    for (const auto& sql : statements) {
        db.Exec(sql);
        EXPECT_EQ(ReceiptInboxMismatches(db), 0) << sql;
    }
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_inbox_receipts"), 0);
}

// A TRUNCATE of any set of tables, every table at once as database cleaners send it included, leaves the kept
// counts, the search table and the disposition inbox in step with what they are kept from.
TEST(LetterCountTest, TruncateOfAnySetOfTablesKeepsCountsAndSearchExact) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    std::string every_table;
    // The table names come from the catalog, so a table added by a later migration joins the
    // TRUNCATE without a change here. quote_ident adds quotes to a name that needs them.
    for (const auto& row : db.Exec("SELECT quote_ident(table_name) FROM information_schema.tables "
                                   "WHERE table_schema = 'public' AND table_type = 'BASE TABLE' ORDER BY 1")) {
        every_table += (every_table.empty() ? "" : ", ") + *row[0];
    }
    // Several sets appear in more than one order because PostgreSQL fires TRUNCATE triggers table
    // by table, first in the order listed and then for tables reached by CASCADE. What is refilled
    // for one table must not be undone or doubled when the next one's turn comes. Where a kept
    // table is emptied without its source, the right outcome is the full set of rows again and not
    // none.
    const std::string statements[] = {
        "TRUNCATE " + every_table,
        "TRUNCATE " + every_table + " RESTART IDENTITY CASCADE",
        "TRUNCATE letters_incoming, letters_incoming_search CASCADE",
        "TRUNCATE letters_incoming_search, letters_incoming CASCADE",
        "TRUNCATE letters_incoming, letters_incoming_counts, letters_incoming_search CASCADE",
        "TRUNCATE letters_incoming_counts",
        "TRUNCATE letters_incoming_search",
        "TRUNCATE letters_incoming_search, letters_incoming_counts",
        "TRUNCATE letters_incoming CASCADE",
        "TRUNCATE letters_incoming_search_days",
        "TRUNCATE letters_incoming_search, letters_incoming_search_days",
        "TRUNCATE letters_incoming_search_due_days",
        "TRUNCATE letter_disposition_inbox",
        "TRUNCATE letter_disposition_inbox_counts",
        "TRUNCATE letter_disposition_inbox_counts, letter_disposition_inbox",
        "TRUNCATE letter_incoming_dispositions_department, letter_disposition_inbox",
        "TRUNCATE letter_inbox_receipts",
        "TRUNCATE letter_inbox_receipt_counts, letter_incoming_recipients",
    };
    // Fifty letters, five of them removed, by a user made for them, each disposed to a department made for
    // them.
    int round = 0;
    // The round number keeps letter numbers and department codes apart between calls, as a
    // TRUNCATE may or may not have taken the earlier ones. The dash after it matters in the
    // patterns: 'N1-%' does not match 'N10-5', where 'N1%' would. A new clerk is made in each call
    // because a TRUNCATE of every table removes the users too.
    const auto register_letters = [&db, &round] {
        const CreatedUser clerk = CreateUser(db);
        const std::string n = std::to_string(++round);
        db.Exec(
            "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, deleted_at) "
            "SELECT 'N' || $2 || '-' || g, 'Subject ' || g, (ARRAY['new', 'read', 'done'])[1 + g % 3], $1, "
            "now(), CASE WHEN g % 10 = 0 THEN now() END FROM generate_series(1, 50) g",
            {clerk.id, n});
        db.Exec("INSERT INTO departments (name, code, path) VALUES ('D' || $1, 'D' || $1, '/D' || $1)", {n});
        // Letters whose number ends in 3 get a read disposition, five of the fifty, so the unread
        // counts differ from the live ones. The recipients below do the same with numbers ending
        // in 4.
        db.Exec(
            "INSERT INTO letter_incoming_dispositions (letter_id, created_by, created_at, read_at) "
            "SELECT id, created_by, created_at, CASE WHEN letter_number LIKE '%3' THEN now() END "
            "FROM letters_incoming WHERE letter_number LIKE 'N' || $1 || '-%'",
            {n});
        db.Exec(
            "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, department_id) "
            "SELECT d.id, dep.id FROM letter_incoming_dispositions d JOIN letters_incoming l ON l.id = d.letter_id "
            "JOIN departments dep ON dep.code = 'D' || $1 WHERE l.letter_number LIKE 'N' || $1 || '-%'",
            {n});
        db.Exec(
            "INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, status, read_at, created_at) "
            "SELECT id, created_by, 'new', CASE WHEN letter_number LIKE '%4' THEN now() END, now() "
            "FROM letters_incoming WHERE letter_number LIKE 'N' || $1 || '-%'",
            {n});
    };
    for (const auto& sql : statements) {
        register_letters();
        // These ASSERTs keep the test from passing on nothing: tables that were empty beforehand
        // would be in step after a TRUNCATE whatever the triggers do. They also stop the test when
        // the starting state is already off, so that the statement is not blamed for it.
        ASSERT_EQ(CountMismatches(db), 0) << sql;
        ASSERT_GT(db.Count("SELECT count(*) FROM letter_disposition_inbox"), 0) << sql;
        ASSERT_GT(db.Count("SELECT count(*) FROM letter_inbox_receipts"), 0) << sql;
        db.Exec(sql);
        EXPECT_EQ(CountMismatches(db), 0) << sql;
        EXPECT_EQ(SearchMismatches(db), 0) << sql;
        EXPECT_EQ(DispositionInboxMismatches(db), 0) << sql;
        EXPECT_EQ(ReceiptInboxMismatches(db), 0) << sql;
        // Counting goes on from there.
        register_letters();
        EXPECT_EQ(CountMismatches(db), 0) << sql;
        EXPECT_EQ(SearchMismatches(db), 0) << sql;
        EXPECT_EQ(DispositionInboxMismatches(db), 0) << sql;
        EXPECT_EQ(ReceiptInboxMismatches(db), 0) << sql;
        // Clears the letters and, through CASCADE, the tables that refer to them, so the next
        // statement starts from a single round of letters. Departments and clerks may stay, which
        // the round number allows for.
        db.Exec("TRUNCATE letters_incoming CASCADE");
    }
}

// A session of its own that runs one statement (or several without parameters), failing the test on an
// error; closed at the end.
class RawSession {
public:
    // A transaction belongs to a connection, so holding one open while another statement runs
    // beside it takes a second connection to the same database.
    explicit RawSession(const TestDatabase& db) : conn_(ConnectTestCluster(TestEnv::Require(), db.name())) {}
    // Closing the connection also ends a transaction still open on it: the server rolls it back
    // and releases its locks. The object owns conn_, so copying is deleted; two owners would
    // finish the same connection twice.
    ~RawSession() { PQfinish(conn_); }
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;
    // PQexec sends the text as one simple query, so "BEGIN; UPDATE ..." works in a single call and
    // leaves the transaction open. It returns the last statement's result, or the error that
    // stopped the text. EXPECT_TRUE records a failure and goes on, so the result is still cleared
    // and a thread using the session runs to its end.
    void Run(const std::string& sql) {
        PGresult* res = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(res);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(conn_);
        PQclear(res);
    }

private:
    PGconn* conn_;
};

TEST(DispositionInboxTest, ADispositionMadeWhileItsLetterIsRemovedLeavesNoRow) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db, {.departments = {"SEC"}});
    const std::string department = clerk.department_ids.at(0);
    const std::string letter = *db.Scalar(
        "INSERT INTO letters_incoming (letter_number, subject, created_by, created_at) VALUES ('R1', 'Removed', $1, "
        "now()) RETURNING id::text",
        {clerk.id});
    // The removal holds its letter until it commits; the disposition is made meanwhile.
    RawSession remover(db);
    // The text has no COMMIT, so the update stays uncommitted and the row lock on the letter is
    // held until the COMMIT after the loop.
    remover.Run("BEGIN; UPDATE letters_incoming SET deleted_at = now() WHERE id = '" + letter + "'");
    std::atomic<bool> made{false};
    // The maker needs a thread and a session of its own: its insert may block in the server while
    // the remover's transaction is open, and the main thread has to go on polling through db
    // meanwhile.
    std::thread maker([&] {
        RawSession session(db);
        // One statement with a CTE inserts the disposition and its target together, so both belong
        // to the same transaction and wait or finish together.
        session.Run(
            "WITH d AS (INSERT INTO letter_incoming_dispositions (letter_id, created_by, created_at) VALUES ('" +
            letter + "', '" + clerk.id +
            "', now()) RETURNING id) "
            "INSERT INTO letter_incoming_dispositions_department (letter_incoming_disposition_id, "
            "department_id) SELECT id, '" +
            department + "' FROM d");
        made = true;
    });
    // Either the maker waits for the removal's lock, or (without that lock) it is done at once.
    while (!made && db.Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock'") == 0) {
        // The loop ends in either of two ways: the maker is done, or a session of this database is
        // seen waiting for a lock. The filter on current_database() leaves out other tests'
        // databases on the same server.
        std::this_thread::yield();
    }
    // The commit has to come before the join. A maker waiting for the letter's lock gets it when
    // the removal ends, so joining first would leave both threads waiting for good.
    remover.Run("COMMIT");
    maker.join();
    // The disposition itself is stored; it is the inbox that must leave it out, because its letter
    // is removed.
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_incoming_dispositions WHERE letter_id = $1", {letter}), 1);
    EXPECT_EQ(DispositionInboxMismatches(db), 0);
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_disposition_inbox"), 0);
}

// A receipt read while its letter is being removed: the receipt's refresh waits for the removal, so the
// kept receipts never hold a removed letter, and the later of the two sees the earlier one's work.
TEST(ReceiptInboxTest, AReceiptReadWhileItsLetterIsRemovedLeavesNoRow) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db);
    const std::string letter = *db.Scalar(
        "INSERT INTO letters_incoming (letter_number, subject, created_by, created_at) VALUES ('R1', 'Removed', $1, "
        "now()) RETURNING id::text",
        {clerk.id});
    db.Exec(
        "INSERT INTO letter_incoming_recipients (letter_id, recipient_user_id, status, created_at) "
        "VALUES ($1, $2, 'new', now())",
        {letter, clerk.id});
    // The kept row is there before the removal, so the zero at the end shows that it was taken
    // away and not that it had never been made.
    ASSERT_EQ(db.Count("SELECT count(*) FROM letter_inbox_receipts"), 1);
    RawSession remover(db);
    // Left uncommitted to hold the lock on the letter while the receipt is being marked as read on
    // another connection.
    remover.Run("BEGIN; UPDATE letters_incoming SET deleted_at = now() WHERE id = '" + letter + "'");
    std::atomic<bool> read{false};
    std::thread reader([&] {
        RawSession session(db);
        session.Run("UPDATE letter_incoming_recipients SET read_at = now(), status = 'read' WHERE letter_id = '" +
                    letter + "'");
        read = true;
    });
    while (!read && db.Count("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                             "AND wait_event_type = 'Lock'") == 0) {
        std::this_thread::yield();
    }
    // Lets a waiting reader go on. It then refreshes a receipt whose letter is already removed,
    // and must not write the kept row back.
    remover.Run("COMMIT");
    reader.join();
    // The reading itself is recorded in letter_incoming_recipients although the kept receipt is
    // gone.
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_incoming_recipients WHERE read_at IS NOT NULL"), 1);
    EXPECT_EQ(ReceiptInboxMismatches(db), 0);
    EXPECT_EQ(db.Count("SELECT count(*) FROM letter_inbox_receipts"), 0);
}

// Adds nothing to ServerTest but a name for the suite; the tests below use its database and its
// HTTP clients.
class LetterListCountTest : public ServerTest {};

TEST_F(LetterListCountTest, TotalStaysExactThroughConcurrentRegistrationsRemovalsAndStatusChanges) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
    constexpr int kThreads = 16;
    constexpr int kLetters = 200;
    std::vector<std::vector<std::string>> ids(kThreads);
    // Hands out the letter indexes 0 to 199: next++ gives a value to one thread alone, so no index
    // is used twice. A thread stops at its first value of 200 or more.
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    // Each thread registers letters; it removes every fifth of its own and moves every third to "done".
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the thread may not have started
        // yet. Failures are counted and checked after the join, as an ASSERT inside the lambda
        // would leave the lambda and not the test.
        threads.emplace_back([&, t] {
            HttpClient http = ClientFor(clerk);
            for (int i = next++; i < kLetters; i = next++) {
                auto r =
                    http.Post("/api/v1/letters/incoming", json::object{{"subject", "Letter " + std::to_string(i)}});
                if (r.status != 201) {
                    ++failures;
                    continue;
                }
                const std::string id(r.Json().at("data").at("id").as_string());
                ids[t].push_back(id);
                const std::string path = "/api/v1/letters/incoming/" + id;
                // An index divisible by 15 gets both writes, the status first and the removal
                // after it. Of 0 to 199, 67 are divisible by 3 and 14 of those by 5 as well, so 53
                // live letters end as done.
                if (i % 3 == 0 && http.Put(path, json::object{{"status", "done"}}).status != 200) ++failures;
                if (i % 5 == 0 && http.Delete(path).status != 200) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    HttpClient http = ClientFor(clerk);
    // Each list filter is paired with the SQL condition that should select the same letters, so
    // the expected totals come from the table itself. In "?q=Letter%201" the %20 is an encoded
    // space and the 1 follows it, so the search is for "Letter 1". "lEtTeR_1" checks the letter
    // case and the underscore as a wildcard.
    const struct {
        std::string query;
        std::string where;
    } cases[] = {
        {"", "deleted_at IS NULL"},
        {"?status=done", "deleted_at IS NULL AND status = 'done'"},
        {"?status=new", "deleted_at IS NULL AND status = 'new'"},
        {"?q=Letter%201", "deleted_at IS NULL AND subject ILIKE '%Letter 1%'"},
        {"?q=lEtTeR_1", "deleted_at IS NULL AND subject ILIKE '%lEtTeR_1%'"},
        {"?status=done&q=7", "deleted_at IS NULL AND status = 'done' AND subject ILIKE '%7%'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = http.Get("/api/v1/letters/incoming" + c.query);
        ASSERT_EQ(r.status, 200) << r.Describe();
        EXPECT_EQ(r.Json().at("data").at("pagination").at("total_count").to_number<long long>(),
                  db().Count("SELECT count(*) FROM letters_incoming WHERE " + c.where));
    }
    // The indexes 0, 5, ... 195 make 40 removals, so 200 - 200 / 5 = 160 letters stay live. The
    // totals above are compared with the table alone; this shows that the planned writes took
    // place.
    EXPECT_EQ(db().Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL"), kLetters - kLetters / 5);
    EXPECT_EQ(CountMismatches(db()), 0);
}

TEST_F(LetterListCountTest, CountedTotalsAreExactUpToTheLimitAndALowerBoundBeyondIt) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk"});
    // 10,001 letters hold "beyond", exactly 10,000 of them "limit" as well; the first 500 are due early.
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, due_date) "
        "SELECT 'B' || g, CASE WHEN g > 1 THEN 'limit ' ELSE '' END || 'beyond ' || g, 'new', '" +
        clerk.id +
        "', now() - g * interval '1 second', CASE WHEN g <= 500 THEN timestamptz '2020-01-01' ELSE "
        "timestamptz '2030-01-01' END FROM generate_series(1, 10001) g");
    HttpClient http = ClientFor(clerk);
    // Counting stops at 10,000 matches: the 10,001 letters with "beyond" are reported as 10,000
    // and a lower bound, while exactly 10,000 with "limit" is still an exact total. "beyond 12"
    // fits the numbers beginning with 12, which are 12, 120 to 129 and 1200 to 1299, so 1 + 10 +
    // 100 = 111. Letters due in 2030 number 10,001 - 500 = 9,501.
    const struct {
        std::string query;
        long long total;
        bool lower_bound;
    } cases[] = {
        {"?q=beyond", 10000, true},
        {"?q=limit", 10000, false},
        {"?q=beyond&status=new", 10000, true},
        {"?due_before=2021-01-01T00:00:00Z", 500, false},
        {"?due_after=2021-01-01T00:00:00Z", 9501, false},
        {"?q=beyond&due_after=2021-01-01T00:00:00Z", 9501, false},
        {"?q=beyond%2012", 111, false},
        {"", 10001, false},  // kept counts stay exact at any size
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = http.Get("/api/v1/letters/incoming" + c.query);
        ASSERT_EQ(r.status, 200) << r.Describe();
        const json::value body = r.Json();
        const json::object& pagination = body.at("data").at("pagination").as_object();
        EXPECT_EQ(pagination.at("total_count").to_number<long long>(), c.total);
        // The key is left out when the total is exact, not sent as false, so its mere presence is
        // compared.
        EXPECT_EQ(pagination.contains("total_is_lower_bound"), c.lower_bound);
        if (c.lower_bound) {
            EXPECT_TRUE(pagination.at("total_is_lower_bound").as_bool());
        }
        // next_cursor belongs to cursor paging, and these requests have no cursor parameter. They
        // set no limit either, which gives a page of 10, fewer than the smallest total here, 111.
        EXPECT_FALSE(pagination.contains("next_cursor"));
        EXPECT_EQ(body.at("data").at("letters").as_array().size(), 10u);
    }
}

TEST_F(LetterListCountTest, PagesWalkTheListOrderWithoutGapsOrRepeats) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk"});
    // Many letters share one created_at, so only the id decides their order; one has none (it sorts first).
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, due_date) "
        "SELECT 'P' || g, 'Page ' || g, 'new', '" +
        clerk.id +
        "', CASE WHEN g > 1 THEN timestamptz '2025-01-01' + (g / 7) * interval '1 hour' END, "
        "timestamptz '2025-02-01' + (g % 4) * interval '1 day' + (g % 3) * interval '5 hours' "
        "FROM generate_series(1, 95) g");
    // g / 7 is an integer division, so letters 7 to 13 share one hour and 14 to 20 the next. Due
    // times combine four days with three times of day: g = 5 gives 5 % 4 = 1 day and (5 % 3) * 5 =
    // 10 hours, so 2025-02-02 10:00.
    HttpClient http = ClientFor(clerk);
    // Both ends of a due range are exclusive, which the SQL beside each query repeats. The last
    // range ends before it begins; it must give empty pages and a total of 0, not an error.
    const struct {
        std::string query;
        std::string where;
    } cases[] = {
        {"", "true"},
        {"&due_after=2025-02-01T12:00:00Z", "due_date > '2025-02-01T12:00:00Z'"},
        {"&due_before=2025-02-03T00:00:00Z", "due_date < '2025-02-03T00:00:00Z'"},
        {"&due_after=2025-02-01T00:00:00Z&due_before=2025-02-04T00:00:00Z",
         "due_date > '2025-02-01T00:00:00Z' AND due_date < '2025-02-04T00:00:00Z'"},
        {"&due_after=2025-02-02T01:00:00Z&due_before=2025-02-02T07:00:00Z",
         "due_date > '2025-02-02T01:00:00Z' AND due_date < '2025-02-02T07:00:00Z'"},
        {"&due_after=2025-02-01T23:00:00Z&due_before=2025-02-03T06:00:00Z",
         "due_date > '2025-02-01T23:00:00Z' AND due_date < '2025-02-03T06:00:00Z'"},
        {"&due_after=2025-02-03T00:00:00Z&due_before=2025-02-02T00:00:00Z", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> expected;
        // PostgreSQL puts nulls first in a descending order unless told otherwise, so the letter
        // without created_at leads the expected list when the filter lets it in.
        for (const auto& row :
             db().Exec("SELECT id FROM letters_incoming WHERE " + c.where + " ORDER BY created_at DESC, id DESC")) {
            expected.push_back(*row[0]);
        }
        std::vector<std::string> seen;
        // 14 pages of 7 have room for 98 letters, enough for the 95: thirteen full pages and four
        // letters on the last. Pages past the end of a filtered list are empty and still have to
        // report the same total.
        for (int page = 1; page <= 14; ++page) {
            auto r = http.Get("/api/v1/letters/incoming?limit=7&page=" + std::to_string(page) + c.query);
            ASSERT_EQ(r.status, 200) << r.Describe();
            const json::value body = r.Json();
            for (const auto& l : body.at("data").at("letters").as_array()) {
                seen.emplace_back(l.at("id").as_string());
            }
            EXPECT_EQ(body.at("data").at("pagination").at("total_count").to_number<std::size_t>(), expected.size());
        }
        EXPECT_EQ(seen, expected);
    }
}

// Pages far down the list (found through the kept day counts) are the pages a walk of the whole list
// gives: in the letters without created_at (first in the list), across their end, across ties and days,
// the last page and past it.
TEST_F(LetterListCountTest, DeepPagesAreThePagesOfTheWholeOrder) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk"});
    // Letters up to 10,250 have no created_at, and g % 50 = 7 removes 440 of the 22,000, which
    // leaves 21,560 live. The dated ones share a minute in threes and spread over several days, so
    // ties and day borders both occur.
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, deleted_at) "
        "SELECT 'D' || g, 'Deep ' || g, 'new', '" +
        clerk.id +
        "', CASE WHEN g > 10250 THEN timestamptz '2025-01-01' + (g / 3) * interval '1 minute' END, "
        "CASE WHEN g % 50 = 7 THEN now() END FROM generate_series(1, 22000) g");
    // Deep pages are found through the kept day counts, so the counts are checked first; a wrong
    // count would otherwise show up as a wrong page.
    ASSERT_EQ(CountMismatches(db()), 0);
    const long long live = db().Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL");
    const long long nulls =
        db().Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL AND created_at IS NULL");
    // Makes sure that offset 10,003 falls among the letters without created_at: 10,250 less the
    // 205 removed ones is 10,045.
    ASSERT_GT(nulls, 10000);
    HttpClient http = ClientFor(clerk);
    // The page number is offset / 7 + 1, so an offset has to be a multiple of 7: 10,003 / 7 =
    // 1,429, page 1,430. The divisions below round down to such a multiple, as ((21,560 - 1) / 7)
    // * 7 = 21,553 for the last page. live + kLimit is 21,567, past the end, and fits because
    // 21,560 is itself a multiple; a change to the number of letters has to keep that.
    constexpr long long kLimit = 7;
    for (const long long offset : {10003LL, (nulls / kLimit) * kLimit, ((nulls + kLimit) / kLimit) * kLimit, 15001LL,
                                   ((live - 1) / kLimit) * kLimit, live + kLimit}) {
        SCOPED_TRACE(offset);
        std::vector<std::string> expected;
        for (const auto& row : db().Exec("SELECT id FROM letters_incoming WHERE deleted_at IS NULL "
                                         "ORDER BY created_at DESC, id DESC LIMIT $1 OFFSET $2",
                                         {kLimit, offset})) {
            expected.push_back(*row[0]);
        }
        auto r = http.Get("/api/v1/letters/incoming?limit=7&page=" + std::to_string(offset / kLimit + 1));
        ASSERT_EQ(r.status, 200) << r.Describe();
        const json::value body = r.Json();
        std::vector<std::string> seen;
        for (const auto& l : body.at("data").at("letters").as_array()) seen.emplace_back(l.at("id").as_string());
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(body.at("data").at("pagination").at("total_count").to_number<long long>(), live);
    }
}

TEST_F(LetterListCountTest, CursorPagesStayInOrderWhileLettersAreAdded) {
    const CreatedUser clerk = CreateUser(db(), {.name = "Clerk"});
    // Letters sharing created_at (the id decides), one without created_at (it sorts first), a removed one.
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, deleted_at, "
        "due_date) "
        "SELECT 'K' || g, 'Keyed ' || g, CASE WHEN g % 2 = 0 THEN 'read' ELSE 'new' END, '" +
        clerk.id +
        "', CASE WHEN g = 1 THEN NULL ELSE timestamptz '2025-01-01' + (g / 4) * interval '1 hour' END, "
        "CASE WHEN g = 7 THEN now() END, "
        "CASE WHEN g % 6 <> 0 THEN timestamptz '2025-01-01' + (g % 9) * interval '1 day' END "
        "FROM generate_series(1, 47) g");
    HttpClient http = ClientFor(clerk);
    // Letters whose g is divisible by 6 have no due date, so the due filters must leave them out,
    // as the SQL comparison with null does.
    const struct {
        std::string query;
        std::string where;
    } cases[] = {
        {"", "true"},
        {"&status=read", "status = 'read'"},
        {"&q=keyed%201", "subject ILIKE '%keyed 1%'"},
        {"&due_before=2025-01-05T00:00:00Z", "due_date < '2025-01-05T00:00:00Z'"},
        {"&due_after=2025-01-03T00:00:00Z&status=read", "due_date > '2025-01-03T00:00:00Z' AND status = 'read'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        std::vector<std::string> expected;
        // The expected list is read before the walk begins. Letters posted between the pages are
        // therefore not in it, and one that turned up in the walk would make the comparison fail.
        for (const auto& row : db().Exec("SELECT id FROM letters_incoming WHERE deleted_at IS NULL AND " + c.where +
                                         " ORDER BY created_at DESC NULLS FIRST, id DESC")) {
            expected.push_back(*row[0]);
        }
        std::vector<std::string> seen;
        std::string cursor;
        // The 46 letters live at the start need 10 pages of 5. The bound of 20 keeps a cursor that
        // leads nowhere from looping for ever.
        for (int page = 0; page < 20; ++page) {
            // The first request sends the cursor parameter with an empty value, which starts the
            // walk at the top of the list. After that the next_cursor of one answer goes into the
            // next request as it came.
            auto r = http.Get("/api/v1/letters/incoming?limit=5&cursor=" + cursor + c.query);
            ASSERT_EQ(r.status, 200) << r.Describe();
            const json::value body = r.Json();
            for (const auto& l : body.at("data").at("letters").as_array()) seen.emplace_back(l.at("id").as_string());
            const json::object& pagination = body.at("data").at("pagination").as_object();
            // Unlike the pages, the total follows the letters added meanwhile, so it is counted
            // anew for each answer.
            EXPECT_EQ(pagination.at("total_count").to_number<long long>(),
                      db().Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL AND " + c.where));
            if (!pagination.contains("next_cursor")) break;
            cursor = std::string(pagination.at("next_cursor").as_string());
            // A newer letter registered between pages does not shift the pages after the cursor.
            ASSERT_EQ(http.Post("/api/v1/letters/incoming", json::object{{"subject", "Keyed later"}}).status, 201);
        }
        EXPECT_EQ(seen, expected);
    }
    // A last page that is exactly full carries no cursor; a cursor no answer wrote is refused.
    const long long live = db().Count("SELECT count(*) FROM letters_incoming WHERE deleted_at IS NULL");
    // The limit equals the number of live letters, so the page is full and nothing comes after it.
    // A cursor offered merely because a page is full would send the reader on to an empty one.
    auto full = http.Get("/api/v1/letters/incoming?cursor=&limit=" + std::to_string(live));
    ASSERT_EQ(full.status, 200) << full.Describe();
    const json::value full_body = full.Json();
    EXPECT_EQ(full_body.at("data").at("letters").as_array().size(), static_cast<std::size_t>(live));
    EXPECT_FALSE(full_body.at("data").at("pagination").as_object().contains("next_cursor"));
    // Such a cursor has to be answered as a fault of the request, with status 400 and a message,
    // and neither with the first page nor with a server error.
    for (const std::string bad :
         {"x", "bm9uZQ", "LSxub3QtYS11dWlk", "MTIzYSwwMDAwMDAwMC0wMDAwLTAwMDAtMDAwMC0wMDAwMDAwMDAwMDA"}) {
        SCOPED_TRACE(bad);
        auto r = http.Get("/api/v1/letters/incoming?cursor=" + bad);
        EXPECT_EQ(r.status, 400) << r.Describe();
        EXPECT_TRUE(Contains(r.body, "invalid cursor")) << r.Describe();
    }
}

// ---- Index paths ----

// The plan of a statement as EXPLAIN prints it, one text.
std::string Plan(TestDatabase& db, const std::string& sql, const std::vector<SqlParam>& params) {
    // EXPLAIN without ANALYZE plans the statement and does not run it, and answers with one row
    // per line of the plan.
    std::string out;
    for (const auto& row : db.Exec("EXPLAIN " + sql, params)) out += *row[0] + "\n";
    return out;
}

TEST(IndexPathTest, ListStatementsUseTheirIndexes) {
    KELVORA_REQUIRE_TEST_ENV();
    TestDatabase db;
    const CreatedUser clerk = CreateUser(db, {.departments = {"SEC"}});
    const std::string department = clerk.department_ids.at(0);
    // The statuses are uneven: 200 of the 4,000 letters are 'done', 1,800 'read' and 2,000 'new'.
    // The subjects hold an md5 in hexadecimal digits, so '%abcd%' is a rare match while
    // '%subject%' fits them all. Letters with g above 2,000 are due before 2025-01-01, which is
    // half of the table.
    db.Exec(
        "INSERT INTO letters_incoming (letter_number, reference_number, subject, status, created_by, created_at, "
        "due_date) "
        "SELECT 'T' || g, 'REF-' || g, 'Subject ' || md5(g::text), "
        "CASE WHEN g % 20 = 0 THEN 'done' WHEN g % 2 = 0 THEN 'read' ELSE 'new' END, '" +
        clerk.id +
        "', now() - g * interval '1 minute', timestamptz '2025-01-01' + (2000 - g) * interval '1 minute' "
        "FROM generate_series(1, 4000) g");
    db.Exec(
        "INSERT INTO users (id, name, email, password_hash, is_active) "
        "SELECT gen_random_uuid(), 'Person ' || md5(g::text), 'p' || g || '@example.org', 'x', g % 4 <> 0 "
        "FROM generate_series(1, 3000) g");
    db.Exec(
        "INSERT INTO vote_events (id, title, start_date, end_date, created_at) "
        "SELECT gen_random_uuid(), 'Event ' || g, now(), now(), now() - g * interval '1 day' "
        "FROM generate_series(1, 50) g");
    db.Exec(
        "INSERT INTO candidates (vote_event_id, name) SELECT id, 'C' || g FROM vote_events, generate_series(1, 3) g");
    // Three events get 1,000 votes each, one per user, so the results of a single event are a
    // small part of neither the table nor its index.
    db.Exec(
        "INSERT INTO votes (vote_event_id, candidate_id, user_id) "
        "SELECT e.id, (SELECT c.id FROM candidates c WHERE c.vote_event_id = e.id LIMIT 1), u.id "
        "FROM (SELECT id FROM vote_events LIMIT 3) e, (SELECT id FROM users LIMIT 1000) u");
    db.Exec(
        "INSERT INTO departments (name, code, path) SELECT 'D' || g, 'D' || g, '/D' || g "
        "FROM generate_series(1, 200) g");
    db.Exec(
        "INSERT INTO disposition_routes (from_department_id, to_department_id) "
        "SELECT a.id, b.id FROM departments a, departments b WHERE a.id <> b.id AND random() < 0.05");
    // ANALYZE tells the planner the sizes and value spreads of the rows just loaded; without it
    // the choice of index would rest on default guesses. PostgreSQL refuses VACUUM inside a
    // transaction block, so it is sent by itself.
    db.Exec("VACUUM ANALYZE");
    const std::string event = *db.Scalar("SELECT id FROM vote_events ORDER BY created_at DESC LIMIT 1");
    // A few thousand rows fit a sequential scan, or a bitmap scan and a sort of a page's worth; what matters
    // is that an index serves the statement, and for the pages that its order is the list's. (Whether the
    // scan is index-only depends on the visibility map, which tests running alongside hold back.)
    db.Exec("SET enable_seqscan = off");

    // The statements as the repositories write them.
    const std::string page =
        "SELECT l.* FROM (SELECT id, created_at FROM letters_incoming_search WHERE {} ORDER BY created_at DESC, id "
        "DESC "
        "LIMIT $1 OFFSET $2) k JOIN letters_incoming l ON l.id = k.id ORDER BY k.created_at DESC, k.id DESC";
    // Puts a filter in place of the two characters {} of the page statement, on a copy, as replace
    // changes the string itself. $1 and $2 are already taken by LIMIT and OFFSET, so the filter's
    // parameters begin at $3: "status = $3" goes with 10, 100 and "done".
    auto letters_page = [&](std::string where) {
        std::string sql = page;
        return sql.replace(sql.find("{}"), 2, where);
    };
    // A wanted text may be the beginning of an index name: "letters_incoming_search_due_date_"
    // accepts whichever index with that prefix the planner picks. "using" before a name asks for a
    // plain or index-only scan, since a bitmap index scan is printed with "on".
    const struct {
        std::string name;
        std::string sql;
        std::vector<SqlParam> params;
        std::vector<std::string> wanted;  // each must appear in the plan
        bool page = false;                // a page in list order: from the index, never a sort
    } cases[] = {
        {"letters, first page", letters_page("true"), {10, 0}, {"using letters_incoming_search_created_at_idx"}, true},
        {"letters, a deep page",
         letters_page("true"),
         {10, 3000},
         {"using letters_incoming_search_created_at_idx"},
         true},
        {"letters of a status",
         letters_page("status = $3"),
         {10, 100, "done"},
         {"using letters_incoming_search_status_created_at_idx"},
         true},
        {"letters matching a text, count",
         "SELECT count(*) FROM letters_incoming_search WHERE (subject LIKE lower($1) OR reference_number LIKE "
         "lower($1))",
         {"%abcd%"},
         {"letters_incoming_search_subject_trgm_idx", "letters_incoming_search_reference_number_trgm_idx"}},
        {"letters of a status matching a text, count",
         "SELECT count(*) FROM letters_incoming_search WHERE status = $1 AND (subject LIKE lower($2) OR "
         "reference_number LIKE lower($2))",
         {"done", "%abcd%"},
         {"letters_incoming_search_subject_trgm_idx"}},
        {"letters matching a common text, page",
         letters_page("(subject LIKE lower($3) OR reference_number LIKE "
                      "lower($3))"),
         {10, 0, "%subject%"},
         {"Index Scan using letters_incoming_search_created_at_idx"},
         true},
        {"letters of a status matching a common text, page",
         letters_page("status = $3 AND (subject LIKE lower($4) OR reference_number LIKE lower($4))"),
         {10, 0, "done", "%subject%"},
         {"Index Scan using letters_incoming_search_status_created_at_idx"},
         true},
        {"letters matching a rare text, page",
         letters_page("(subject LIKE lower($3) OR reference_number LIKE "
                      "lower($3))"),
         {10, 0, "%abcd%"},
         {"letters_incoming_search_"}},
        {"users matching a name, count",
         "SELECT count(*) FROM users WHERE users.name ILIKE $1",
         {"%abc%"},
         {"users_name_trgm_idx"}},
        // A term the trigram index cannot look up walks the page's order instead of reading the whole index.
        {"mention list, a one-letter term",
         "SELECT users.* FROM users WHERE (users.name || '') ILIKE $1 AND users.is_active = $2 ORDER BY users.id "
         "LIMIT $3 OFFSET $4",
         {"%a%", true, 50, 0},
         {"Index Scan using users_pkey"},
         true},
        {"mention list, active users matching a name",
         "SELECT users.* FROM users WHERE users.name ILIKE $1 AND users.is_active = $2 ORDER BY users.id LIMIT $3 "
         "OFFSET $4",
         {"%abc%", true, 50, 0},
         {"users_name_trgm_idx"}},
        {"users, a page",
         "SELECT users.* FROM users ORDER BY users.id LIMIT $1 OFFSET $2",
         {10, 2000},
         {"Index Scan using users_pkey"},
         true},
        {"vote results",
         "SELECT candidate_id, COUNT(*) AS vote_count FROM votes WHERE vote_event_id = $1 GROUP BY "
         "candidate_id",
         {event},
         {"votes_vote_event_id_candidate_id_idx"}},
        {"vote events, a page",
         "SELECT * FROM vote_events ORDER BY created_at DESC LIMIT $1 OFFSET $2",
         {10, 20},
         {"Index Scan using vote_events_created_at_idx"},
         true},
        {"disposition routes of a department",
         "SELECT * FROM disposition_routes WHERE from_department_id = $1 ORDER BY to_department_id",
         {department},
         {"disposition_routes_from_department_id_idx"}},
        {"letters due before a time, count",
         "SELECT count(*) FROM (SELECT 1 FROM letters_incoming_search WHERE true AND due_date < $1 LIMIT 10001) m",
         {"2025-01-01T00:00:00Z"},
         {"letters_incoming_search_due_date_"}},
        {"letters due before a time, a page",
         "SELECT id FROM letters_incoming_search WHERE due_date < $1 AND COALESCE(created_at, "
         "'294276-12-31 23:59:59.999999+00'::timestamptz) <= $2::timestamptz ORDER BY COALESCE(created_at, "
         "'294276-12-31 23:59:59.999999+00'::timestamptz) <-> $2::timestamptz LIMIT 10",
         {"2025-01-01T00:00:00Z", "294276-12-31T23:59:59.999999Z"},
         {"letters_incoming_search_due_date_key_idx"},
         true},
        {"the days of the letters list, newest first",
         "SELECT day, live, sum(live) OVER (ORDER BY day DESC) FROM letters_incoming_search_days",
         {},
         {"letters_incoming_search_days_pkey"},
         true},
        {"a caller's inbox, a page",
         "SELECT r.letter_id FROM letter_inbox_receipts r WHERE r.user_id = $1 "
         "ORDER BY r.created_at DESC, r.letter_id DESC LIMIT 10",
         {clerk.id},
         {"letter_inbox_receipts_user_id_created_at_idx"},
         true},
        {"a caller's overdue receipts, count",
         "SELECT count(*) FROM letter_inbox_receipts r WHERE r.user_id = $1 AND r.completed_at IS NULL "
         "AND r.due_date < $2",
         {clerk.id, "2025-01-01T00:00:00Z"},
         {"letter_inbox_receipts_user_id_created_at_idx"}},
        {"a department's disposition inbox, a page",
         "SELECT i.disposition_id FROM letter_disposition_inbox i WHERE i.department_id = $1 "
         "ORDER BY i.created_at DESC, i.disposition_id DESC LIMIT 10",
         {department},
         {"letter_disposition_inbox_department_id_created_at_idx"},
         true},
        {"a department's unread dispositions, a page",
         "SELECT i.disposition_id FROM letter_disposition_inbox i WHERE i.department_id = $1 AND i.unread "
         "ORDER BY i.created_at DESC, i.disposition_id DESC LIMIT 10",
         {department},
         {"letter_disposition_inbox_unread_idx"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bitmap scan returns rows in table order and would need a sort after it, so it is ruled
        // out for the pages, which should read in index order and stop at the limit. The other
        // cases get it back by RESET. The setting lasts for the session, so it is set anew for
        // each case.
        db.Exec(c.page ? "SET enable_bitmapscan = off" : "RESET enable_bitmapscan");
        const std::string plan = Plan(db, c.sql, c.params);
        for (const auto& w : c.wanted) EXPECT_TRUE(Contains(plan, w)) << "wanted " << w << " in:\n" << plan;
        if (c.page) {
            EXPECT_FALSE(Contains(plan, "Sort")) << plan;
        }
        // Turning enable_seqscan off makes the planner avoid a sequential scan but does not forbid
        // it. One that still appears means that no index could serve that part of the statement.
        EXPECT_FALSE(Contains(plan, "Seq Scan")) << plan;
    }
}

// ---- ./dev on a grown database ----

TEST(DevScriptTest, DemoAdministratorIsMadeAndKeptAmongManyUsers) {
    KELVORA_REQUIRE_ADMIN();
    TempDir tmp;
    TestDatabase db;
    db.Exec(LoadFile(SourceFile("db/seed.sql")));
    // Enough users that the list outgrows a pipe's buffer.
    db.Exec(
        "INSERT INTO users (id, name, email, password_hash) "
        "SELECT gen_random_uuid(), 'User ' || g, 'user' || g || '@example.org', 'x' "
        "FROM generate_series(1, 10000) g");
    const std::string dir = ConfiguredDir(tmp, db);
    // The paths are passed as arguments and not pasted into the script, so spaces in them do no
    // harm; the word "bash" in the call below fills $0 and makes them $1 and $2. Sourcing dev
    // defines its functions in this shell, which lets the test call seed_demo_admin by itself, and
    // && stops at the first step that fails.
    const std::string script = "source \"$1\" && cd \"$2\" && seed_demo_admin";
    // The first run has to create the administrator, the second to find it among the 10,000 others
    // and leave it be.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "created" : "found among the users");
        ProcessRun r = ChildProcess(dir, {"/bin/bash", "-c", script, "bash", SourceFile("dev"), dir},
                                    {"DEV_ADMIN=" + std::string(kAdminBinary)})
                           .Wait();
        ASSERT_EQ(r.status, 0) << r.Describe();
        // Exactly one row: a second run that missed the existing account must not add another, and
        // the account has to be active.
        EXPECT_EQ(db.Count("SELECT count(*) FROM users WHERE email = 'admin@kelvora.local' AND is_active"), 1);
    }
}

}  // namespace
}  // namespace kelvora::itest
