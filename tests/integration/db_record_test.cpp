/*
 * Checks the layer that maps C++ structs to database rows, using tables of the real schema. Each
 * struct has a function returning a static description of its table: the key, the columns and how
 * missing values are filled. The fixture opens a pool for each test and passes an executor over it
 * to the record functions, which write a struct, copy the stored values back into it, and read
 * rows into new structs. Tests often look at or change rows through db_ as well, so that a mistake
 * shared by writing and reading would show. Since rows stay in the suite's database, tests find
 * their own by a random tag or a new id. The last test checks the generated SQL without a
 * database.
 */
#include <gtest/gtest.h>

#include "integration/support/pg.hpp"
#include "internal/repository/record.hpp"
#include "internal/util/compiler.hpp"

namespace kelvora {
namespace {

using itest::TestEnv;

// Records of the schema, as the tests need them.

struct Label {
    // A nil id means that none has been given yet; inserting fills it in.
    Uuid id{};
    std::string name;
    // Absent stands for SQL NULL, so a color that is missing and one that is empty stay apart.
    std::optional<std::string> color;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

// Built on first use and kept for the rest of the program, so callers may hold the reference. The
// order of the columns counts: the column masks in the last test number them from bit 0, which
// makes id bit 0 and updated_at bit 4.
const record::Table<Label>& LabelTable() {
    static const record::Table<Label> table("labels", {"id"},
                                            {
                                                record::Col<&Label::id>("id", record::kDbId),
                                                record::Col<&Label::name>("name"),
                                                record::Col<&Label::color>("color"),
                                                record::Col<&Label::created_at>("created_at", record::kCreatedAt),
                                                record::Col<&Label::updated_at>("updated_at", record::kUpdatedAt),
                                            });
    return table;
}

// The database keeps code unique; the duplicate key test relies on that.
struct Role {
    Uuid id{};
    std::string name;
    std::string code;
    std::optional<std::string> description;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

// As with labels, a nil id is left out of the insert and comes back from the database.
const record::Table<Role>& RoleTable() {
    static const record::Table<Role> table("roles", {"id"},
                                           {
                                               record::Col<&Role::id>("id", record::kDbId),
                                               record::Col<&Role::name>("name"),
                                               record::Col<&Role::code>("code"),
                                               record::Col<&Role::description>("description"),
                                               record::Col<&Role::created_at>("created_at", record::kCreatedAt),
                                               record::Col<&Role::updated_at>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

struct User {
    Uuid id{};
    std::string name;
    std::string email;
    std::string password_hash;
    // Optional so that an unset flag can take the column's default while an explicit false is
    // still written.
    std::optional<bool> is_active;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

// Here the id is made on the client when it is nil, not by the database. An id that the caller has
// set is kept.
const record::Table<User>& UserTable() {
    static const record::Table<User> table("users", {"id"},
                                           {
                                               record::Col<&User::id>("id", record::kServiceId),
                                               record::Col<&User::name>("name"),
                                               record::Col<&User::email>("email"),
                                               record::Col<&User::password_hash>("password_hash"),
                                               record::Col<&User::is_active>("is_active", record::kDbDefault),
                                               record::Col<&User::created_at>("created_at", record::kCreatedAt),
                                               record::Col<&User::updated_at>("updated_at", record::kUpdatedAt),
                                           });
    return table;
}

// Keyed by the user's id, so there is at most one profile for a user and no id of its own.
struct UserProfile {
    Uuid user_id{};
    std::string full_name;
    std::optional<std::string> display_name;
    std::optional<std::string> timezone;
    std::optional<std::string> locale;
    // JSONB can be absent as well as hold an object. An absent value here leaves the column to its
    // default, while an empty object is written as given.
    JSONB preferences;
    JSONB notification_prefs;
    std::optional<Time> last_seen_at;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

// The key has no fill rule, so the caller must set user_id. Among the optional columns,
// display_name and last_seen_at are written as they stand, while those marked kDbDefault are left
// to the database when absent.
const record::Table<UserProfile>& UserProfileTable() {
    using P = UserProfile;
    static const record::Table<P> table(
        "user_profiles", {"user_id"},
        {
            record::Col<&P::user_id>("user_id"),
            record::Col<&P::full_name>("full_name"),
            record::Col<&P::display_name>("display_name"),
            record::Col<&P::timezone>("timezone", record::kDbDefault),
            record::Col<&P::locale>("locale", record::kDbDefault),
            record::Col<&P::preferences>("preferences", record::kDbDefault),
            record::Col<&P::notification_prefs>("notification_prefs", record::kDbDefault),
            record::Col<&P::last_seen_at>("last_seen_at"),
            record::Col<&P::created_at>("created_at", record::kCreatedAt),
            record::Col<&P::updated_at>("updated_at", record::kUpdatedAt),
        });
    return table;
}

struct DispositionAction {
    Uuid id{};
    std::string code;
    std::string label;
    std::optional<bool> requires_note;
    // Has no default rule in the table below, unlike the two flags, so an absent value is stored
    // as NULL.
    std::optional<std::int64_t> sort_order;
    std::optional<bool> is_active;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

// Mixes both kinds of optional column, which lets one insert show defaults applied beside a plain
// NULL.
const record::Table<DispositionAction>& DispositionActionTable() {
    using A = DispositionAction;
    static const record::Table<A> table("disposition_actions", {"id"},
                                        {
                                            record::Col<&A::id>("id", record::kDbId),
                                            record::Col<&A::code>("code"),
                                            record::Col<&A::label>("label"),
                                            record::Col<&A::requires_note>("requires_note", record::kDbDefault),
                                            record::Col<&A::sort_order>("sort_order"),
                                            record::Col<&A::is_active>("is_active", record::kDbDefault),
                                            record::Col<&A::created_at>("created_at", record::kCreatedAt),
                                            record::Col<&A::updated_at>("updated_at", record::kUpdatedAt),
                                        });
    return table;
}

// The path is an ordinary value here: the caller sets it, and nothing in the description derives
// it from the name.
struct Department {
    Uuid id{};
    std::string name;
    std::optional<std::string> code;
    std::string path;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

const record::Table<Department>& DepartmentTable() {
    static const record::Table<Department> table(
        "departments", {"id"},
        {
            record::Col<&Department::id>("id", record::kDbId),
            record::Col<&Department::name>("name"),
            record::Col<&Department::code>("code"),
            record::Col<&Department::path>("path"),
            record::Col<&Department::created_at>("created_at", record::kCreatedAt),
            record::Col<&Department::updated_at>("updated_at", record::kUpdatedAt),
        });
    return table;
}

struct DispositionRoute {
    Uuid id{};
    Uuid from_department_id{};
    Uuid to_department_id{};
    std::optional<bool> is_active;
    // Not marked kDbDefault in the table below, so an absent value is written, as a jsonb null,
    // and does not fall back to a column default.
    JSONB allowed_actions;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
    // Has no column in the table below, so inserts and reads leave it alone. It stays empty until
    // a relation load fills it.
    std::optional<Department> from_department;  // relation
};

const record::Table<DispositionRoute>& DispositionRouteTable() {
    using R = DispositionRoute;
    static const record::Table<R> table("disposition_routes", {"id"},
                                        {
                                            record::Col<&R::id>("id", record::kDbId),
                                            record::Col<&R::from_department_id>("from_department_id"),
                                            record::Col<&R::to_department_id>("to_department_id"),
                                            record::Col<&R::is_active>("is_active", record::kDbDefault),
                                            record::Col<&R::allowed_actions>("allowed_actions"),
                                            record::Col<&R::created_at>("created_at", record::kCreatedAt),
                                            record::Col<&R::updated_at>("updated_at", record::kUpdatedAt),
                                        });
    return table;
}

// Belongs to a vote event through vote_event_id, the column that the relation test groups by.
struct Candidate {
    Uuid id{};
    Uuid vote_event_id{};
    std::string name;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
};

const record::Table<Candidate>& CandidateTable() {
    static const record::Table<Candidate> table(
        "candidates", {"id"},
        {
            record::Col<&Candidate::id>("id", record::kServiceId),
            record::Col<&Candidate::vote_event_id>("vote_event_id"),
            record::Col<&Candidate::name>("name"),
            record::Col<&Candidate::created_at>("created_at", record::kCreatedAt),
            record::Col<&Candidate::updated_at>("updated_at", record::kUpdatedAt),
        });
    return table;
}

struct VoteEvent {
    Uuid id{};
    std::string title;
    std::optional<std::string> description;
    Time start_date = kZeroTime;
    Time end_date = kZeroTime;
    std::optional<bool> is_active;
    Time created_at = kZeroTime;
    Time updated_at = kZeroTime;
    // Not a column either; inserting an event does not insert its candidates.
    std::vector<Candidate> candidates;  // relation
};

// Lists the event's own columns; start_date and end_date have no fill rule and must be set by the
// caller.
const record::Table<VoteEvent>& VoteEventTable() {
    using V = VoteEvent;
    static const record::Table<V> table("vote_events", {"id"},
                                        {
                                            record::Col<&V::id>("id", record::kServiceId),
                                            record::Col<&V::title>("title"),
                                            record::Col<&V::description>("description"),
                                            record::Col<&V::start_date>("start_date"),
                                            record::Col<&V::end_date>("end_date"),
                                            record::Col<&V::is_active>("is_active", record::kDbDefault),
                                            record::Col<&V::created_at>("created_at", record::kCreatedAt),
                                            record::Col<&V::updated_at>("updated_at", record::kUpdatedAt),
                                        });
    return table;
}

// Opens a new pool and picks a new tag for each test. The helpers put the tag or a new uuid into
// what they store, so rows of other tests do not get into a test's counts.
class RecordTest : public itest::DatabaseSuiteTest {
protected:
    void SetUp() override {
        DatabaseSuiteTest::SetUp();
        // A skip in the base SetUp leaves just that function, so this one has to stop by itself
        // before it uses db_.
        if (IsSkipped()) return;
        pool_ = std::make_unique<Postgres>(itest::PoolOptions(*db_));
        tag_ = UuidText(NewUuid()).substr(0, 8) + UuidText(NewUuid()).substr(0, 8);  // fits color varchar(16)
    }

    // Needs pool_, which SetUp creates. A context that carries a transaction makes the executor
    // work inside it, so the same call serves both kinds of test.
    DbExecutor exec() const { return DbExecutor(*pool_); }

    template <class T>
    void Insert(const record::Table<T>& table, T& rec) {
        // The record is passed by reference because inserting writes the stored values back into
        // it. A failed assertion leaves this helper but not the test that called it.
        auto s = record::Insert(exec(), {}, table, rec);
        ASSERT_TRUE(s) << s.error().message();
    }
    // Labels made in one test share their name, so tests tell them apart by id, or give them a
    // color to select by.
    Label NewLabel(std::optional<std::string> color = std::nullopt) {
        Label l;
        l.name = "label-" + tag_;
        l.color = std::move(color);
        Insert(LabelTable(), l);
        return l;
    }
    // Reads the row anew, so the result owes nothing to the record that was written. On failure
    // the test is marked failed and an empty label is returned, which avoids reading a missing
    // value.
    Label StoredLabel(const Uuid& id) {
        auto l = record::First(exec(), {}, LabelTable(), "id = $1", {Param(id)});
        EXPECT_TRUE(l) << l.error().message();
        return l ? *l : Label{};
    }
    User NewUser() {
        User u;
        u.name = "u";
        // A new uuid gives each user an email of its own, so a test can make several.
        u.email = UuidText(NewUuid()) + "@example.test";
        u.password_hash = "x";
        Insert(UserTable(), u);
        return u;
    }
    // The caller has to put the tag into the name; it is not added here.
    Department NewDepartment(const std::string& name) {
        Department d;
        d.name = name;
        d.path = "/" + name;
        Insert(DepartmentTable(), d);
        return d;
    }

    std::unique_ptr<Postgres> pool_;
    std::string tag_;
};

TEST_F(RecordTest, InsertReadsBackWhatWasStored) {
    Label l = NewLabel("red");
    // The label was inserted with a nil id and zero times, so the values checked here were put
    // into the record by the insert.
    EXPECT_FALSE(IsNil(l.id));
    EXPECT_FALSE(IsZero(l.created_at));
    EXPECT_EQ(l.created_at, l.updated_at);
    Label stored = StoredLabel(l.id);
    EXPECT_EQ(stored.name, l.name);
    EXPECT_EQ(stored.color, "red");
    EXPECT_EQ(stored.created_at, l.created_at);  // microseconds survive the round trip
    EXPECT_EQ(stored.updated_at, l.updated_at);
}

TEST_F(RecordTest, ServiceMakesMissingIdsAndKeepsGivenOnes) {
    User made = NewUser();
    EXPECT_FALSE(IsNil(made.id));
    // Version 4, a random uuid, as expected of ids made on the client.
    EXPECT_EQ(made.id.version(), Uuid::version_random_number_based);
    User given;
    given.id = NewUuid();
    const Uuid want = given.id;
    given.name = "g";
    given.email = UuidText(want) + "@example.test";
    given.password_hash = "x";
    Insert(UserTable(), given);
    EXPECT_EQ(given.id, want);
    // Counts through db_ and not through the record functions, which confirms that the given id is
    // what the table holds.
    EXPECT_EQ(db_->Count("SELECT count(*) FROM users WHERE id = $1", {UuidText(want)}), 1);
}

TEST_F(RecordTest, ColumnDefaultsApplyOnlyWhenNoValueIsSupplied) {
    struct Case {
        std::optional<bool> is_active, requires_note;
        bool want_active, want_note;
    };
    // Absent flags take the column defaults, true and false. The second case gives the exact
    // opposite of both, so a supplied false cannot pass for a missing value; the third supplies
    // values equal to the defaults.
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, false},
        {false, true, false, true},
        {true, false, true, false},
    };
    for (const auto& c : cases) {
        DispositionAction a;
        a.code = "act-" + UuidText(NewUuid());
        a.label = "";
        a.is_active = c.is_active;
        a.requires_note = c.requires_note;
        Insert(DispositionActionTable(), a);
        // The record itself must show the default after the insert, without a second read by the
        // caller.
        EXPECT_EQ(a.is_active, c.want_active);
        EXPECT_EQ(a.requires_note, c.want_note);
        auto stored = record::First(exec(), {}, DispositionActionTable(), "id = $1", {Param(a.id)});
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->is_active, c.want_active);
        EXPECT_EQ(stored->requires_note, c.want_note);
        // An empty label is stored as an empty string, while the absent sort_order stays NULL.
        EXPECT_EQ(stored->label, "");
        EXPECT_EQ(stored->sort_order, std::nullopt);
    }
}

TEST_F(RecordTest, ProfileDefaultsVersusSuppliedEmptyValues) {
    struct Case {
        std::optional<std::string> timezone, locale;
        JSONB preferences;
        std::string want_timezone, want_locale;
        json::object want_preferences;
    };
    // The first case leaves everything to the defaults. The second supplies empty values, which
    // must be stored as '' and not replaced by Asia/Jakarta or id-ID. The third supplies ordinary
    // values.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "Asia/Jakarta", "id-ID", {}},
        {"", "", json::object{}, "", "", {}},
        {"UTC", "en-US", json::object{{"theme", "dark"}}, "UTC", "en-US", {{"theme", "dark"}}},
    };
    for (const auto& c : cases) {
        UserProfile p;
        // The user's id is the key of the profile, so each case needs a user of its own.
        p.user_id = NewUser().id;
        p.full_name = "Full";
        p.timezone = c.timezone;
        p.locale = c.locale;
        p.preferences = c.preferences;
        Insert(UserProfileTable(), p);
        auto stored = record::First(exec(), {}, UserProfileTable(), "user_id = $1", {Param(p.user_id)});
        ASSERT_TRUE(stored) << stored.error().message();
        EXPECT_EQ(stored->timezone, c.want_timezone);
        EXPECT_EQ(stored->locale, c.want_locale);
        EXPECT_EQ(stored->preferences, c.want_preferences);
        EXPECT_EQ(stored->notification_prefs, json::object{});  // default '{}'
        EXPECT_EQ(p.timezone, stored->timezone);                // the record holds what was stored
    }
}

// Walks one column through four states: an absent value is stored as a jsonb null and reads back
// absent, an object reads back equal, SQL NULL reads back as an empty object, and an array is an
// error.
TEST_F(RecordTest, JsonbNullAndSqlNullReadBackDifferently) {
    Department a = NewDepartment("a-" + tag_), b = NewDepartment("b-" + tag_);
    DispositionRoute absent;
    absent.from_department_id = a.id;
    absent.to_department_id = b.id;
    Insert(DispositionRouteTable(), absent);
    EXPECT_EQ(db_->Scalar("SELECT jsonb_typeof(allowed_actions) FROM disposition_routes WHERE id = $1",
                          {UuidText(absent.id)}),
              "null");  // a jsonb null, not SQL NULL
    EXPECT_EQ(absent.allowed_actions, std::nullopt);

    DispositionRoute full = absent;
    // The copy still has the id of the first route. Clearing it makes the insert create a second
    // row instead of clashing with the first.
    full.id = kNilUuid;
    // Mixes strings, numbers, null and nesting, so a conversion that flattened or dropped a kind
    // of value would fail the comparison.
    full.allowed_actions = json::object{{"actions", json::array{"a", 1, nullptr}}, {"nested", {{"k", true}}}};
    Insert(DispositionRouteTable(), full);
    auto stored = record::First(exec(), {}, DispositionRouteTable(), "id = $1", {Param(full.id)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->allowed_actions, full.allowed_actions);

    // Written through db_, because the insert above stores an absent value as a jsonb null and so
    // cannot produce this state.
    db_->Exec("UPDATE disposition_routes SET allowed_actions = NULL WHERE id = $1", {UuidText(full.id)});
    stored = record::First(exec(), {}, DispositionRouteTable(), "id = $1", {Param(full.id)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->allowed_actions, json::object{});  // SQL NULL: a present, empty map

    // Valid jsonb but not an object, which the field cannot hold. The read must report an error
    // and not hand back an empty map.
    db_->Exec("UPDATE disposition_routes SET allowed_actions = '[1]' WHERE id = $1", {UuidText(full.id)});
    EXPECT_FALSE(record::First(exec(), {}, DispositionRouteTable(), "id = $1", {Param(full.id)}));
}

TEST_F(RecordTest, UpdateFromRecordWritesOnlyTheNamedColumns) {
    Label l = NewLabel("red");
    // Nothing but the id and the name is set, so a write that went beyond the named column would
    // clear the color or reset created_at, and the checks below would see it.
    Label change;
    change.id = l.id;
    change.name = "renamed";  // color left absent
    ASSERT_TRUE(record::Update(exec(), {}, LabelTable(), change, {"name"}));
    Label stored = StoredLabel(l.id);
    EXPECT_EQ(stored.name, "renamed");
    EXPECT_EQ(stored.color, "red");
    EXPECT_EQ(stored.created_at, l.created_at);
    // The time moves although updated_at was not among the named columns; each update adds it.
    EXPECT_GT(stored.updated_at, l.updated_at);
    EXPECT_EQ(change.updated_at, stored.updated_at);  // the caller's record shows the stored time

    change.color = "";  // an empty value that the caller set is written
    ASSERT_TRUE(record::Update(exec(), {}, LabelTable(), change, {"color"}));
    EXPECT_EQ(StoredLabel(l.id).color, "");

    // A column that the table description does not list is refused, and so is the key, which
    // serves to find the row.
    EXPECT_FALSE(record::Update(exec(), {}, LabelTable(), change, {"no_such_column"}));
    EXPECT_FALSE(record::Update(exec(), {}, LabelTable(), change, {"id"}));

    // A guard that excludes the row leaves it alone without an error; one that holds lets the update through.
    change.name = "guarded";
    // The color is '' since the update above. It is not NULL, so this guard matches no row and the
    // next one does.
    ASSERT_TRUE(record::Update(exec(), {}, LabelTable(), change, {"name"}, "color IS NULL"));
    EXPECT_EQ(StoredLabel(l.id).name, "renamed");
    ASSERT_TRUE(record::Update(exec(), {}, LabelTable(), change, {"name"}, "color = ''"));
    EXPECT_EQ(StoredLabel(l.id).name, "guarded");
}

TEST_F(RecordTest, SaveWritesEveryColumn) {
    Label l = NewLabel("red");
    // Save takes no column list: whatever the record holds is written, so the empty name and the
    // absent color replace the stored values. Callers should start from a fully loaded record.
    l.name = "";
    l.color = std::nullopt;
    ASSERT_TRUE(record::Save(exec(), {}, LabelTable(), l));
    Label stored = StoredLabel(l.id);
    EXPECT_EQ(stored.name, "");
    EXPECT_EQ(stored.color, std::nullopt);
    EXPECT_EQ(stored.updated_at, l.updated_at);
}

TEST_F(RecordTest, UpdateColumnsReturnsTheTimeItWrote) {
    Label l = NewLabel("red");
    auto written =
        record::UpdateColumns(exec(), {}, LabelTable(), l.id, {{"color", NullParam()}, {"name", Param("n2")}});
    // This form needs just the id and the values, not a record. With no record to carry the new
    // updated_at, the time comes back as the result. NullParam() clears a column.
    ASSERT_TRUE(written) << written.error().message();
    Label stored = StoredLabel(l.id);
    EXPECT_EQ(stored.updated_at, *written);
    EXPECT_EQ(stored.color, std::nullopt);
    EXPECT_EQ(stored.name, "n2");
    // A misspelt column is an error here too. So is naming a column twice, since the two values
    // contradict each other.
    EXPECT_FALSE(record::UpdateColumns(exec(), {}, LabelTable(), l.id, {{"colour", Param("x")}}));
    EXPECT_FALSE(record::UpdateColumns(exec(), {}, LabelTable(), l.id, {{"name", Param("a")}, {"name", Param("b")}}));
}

// Matching no row counts as success for all four writes, so a caller that has to know whether the
// row exists must look for it first.
TEST_F(RecordTest, WritesMatchingNoRowSucceed) {
    Label missing;
    missing.id = NewUuid();
    missing.name = "nobody";
    const std::pair<const char*, std::function<Status()>> cases[] = {
        {"update", [&] { return record::Update(exec(), {}, LabelTable(), missing, {"name"}); }},
        {"save", [&] { return record::Save(exec(), {}, LabelTable(), missing); }},
        {"update columns",
         [&]() -> Status {
             auto r = record::UpdateColumns(exec(), {}, LabelTable(), missing.id, {{"name", Param("x")}});
             // UpdateColumns returns a time and the others a bare status, so its result is reduced
             // to a status to fit the table of cases.
             if (!r) return Fail(r.error());
             return {};
         }},
        {"delete", [&] { return record::Delete(exec(), {}, LabelTable(), "id = $1", {Param(missing.id)}); }},
    };
    for (const auto& [name, run] : cases) {
        auto st = run();
        EXPECT_TRUE(st) << name << ": " << st.error().message();
    }
    // In particular, Save has not inserted the missing row.
    EXPECT_EQ(db_->Count("SELECT count(*) FROM labels WHERE id = $1", {UuidText(missing.id)}), 0);
    // A condition is required: an empty one would empty the table.
    EXPECT_FALSE(record::Delete(exec(), {}, LabelTable(), ""));
}

TEST_F(RecordTest, DeleteRemovesMatchingRows) {
    // Two labels have the tag as their color and the third has another, so the count by color
    // below covers exactly the two to be deleted.
    Label a = NewLabel(tag_), b = NewLabel(tag_), other = NewLabel("other");
    // The ids go as one array parameter, so the statement text is the same for two ids as for two
    // hundred.
    ASSERT_TRUE(record::Delete(exec(), {}, LabelTable(), "id = ANY($1)", {ArrayParam(std::vector<Uuid>{a.id, b.id})}));
    EXPECT_EQ(*record::Count(exec(), {}, LabelTable(), "color = $1", {Param(tag_)}), 0);
    EXPECT_EQ(StoredLabel(other.id).name, other.name);
}

TEST_F(RecordTest, FirstFindsLowestKeyOrRecordNotFound) {
    Label a = NewLabel(tag_), b = NewLabel(tag_), c = NewLabel(tag_);
    auto first = record::First(exec(), {}, LabelTable(), "color = $1", {Param(tag_)});
    ASSERT_TRUE(first);
    // No order was asked for: First sorts by the key, so the answer does not depend on the order
    // of insertion or on how the server scans the table. Comparing ids in C++ has to agree with
    // the server's order for uuids.
    EXPECT_EQ(first->id, std::min({a.id, b.id, c.id}));

    auto none = record::First(exec(), {}, LabelTable(), "id = $1", {Param(NewUuid())});
    ASSERT_FALSE(none);
    // A missing row is an error of its own kind, so callers can tell it from a failed statement.
    EXPECT_TRUE(none.error().IsNotFound());
    EXPECT_EQ(none.error().message(), "record not found");
}

TEST_F(RecordTest, FindOrdersPagesAndCounts) {
    std::vector<Label> made;
    for (int i = 0; i < 5; ++i) made.push_back(NewLabel(tag_));
    // Sorts the expected labels from the highest id down, to match the query's ORDER BY id DESC.
    std::sort(made.begin(), made.end(), [](const Label& x, const Label& y) { return y.id < x.id; });
    record::Query q;
    q.where = "color = $1";
    q.params = {Param(tag_)};
    q.order_by = "id DESC";
    q.limit = 2;
    q.offset = 1;
    auto page = record::Find(exec(), {}, LabelTable(), q);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->size(), 2u);
    // Offset 1 skips made[0] and limit 2 takes the next two, so the page is made[1] and made[2].
    EXPECT_EQ((*page)[0].id, made[1].id);
    EXPECT_EQ((*page)[1].id, made[2].id);
    // Takes just the condition and its parameters, so it gives the total of 5 and not the page
    // size of 2.
    EXPECT_EQ(*record::Count(exec(), {}, LabelTable(), q.where, q.params), 5);

    q.params = {Param("no such color")};
    auto empty = record::Find(exec(), {}, LabelTable(), q);
    ASSERT_TRUE(empty);
    // An empty page is a success with no rows, unlike First, which reports a missing row as an
    // error.
    EXPECT_TRUE(empty->empty());
    EXPECT_EQ(*record::Count(exec(), {}, LabelTable(), q.where, q.params), 0);

    // The parentheses keep the OR together; without them it would read as (a AND b) OR c. The
    // empty part is dropped, so optional filters can be passed as they are.
    EXPECT_EQ(record::And({"a = $1", "b = 1 OR c = 2", ""}), "(a = $1) AND (b = 1 OR c = 2)");
}

TEST_F(RecordTest, DuplicateKeyReachesTheCallerUnchanged) {
    Role r;
    r.name = "Admin";
    r.code = "code-" + tag_;
    Insert(RoleTable(), r);
    Role again = r;
    // With the id cleared the new row gets its own key, so the code is the one value that clashes.
    again.id = kNilUuid;
    auto st = record::Insert(exec(), {}, RoleTable(), again);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "ERROR: duplicate key value violates unique constraint \"roles_code_key\" (SQLSTATE 23505)");
}

TEST_F(RecordTest, SettingUpsertKeepsCreatedAtAndMovesUpdatedAt) {
    // The setting write names only key and value; the column defaults fill the times.
    const char* upsert =
        "INSERT INTO app_settings (key, value) VALUES ($1, $2) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = CURRENT_TIMESTAMP";
    const char* read = "SELECT value, created_at, updated_at FROM app_settings WHERE key = $1";
    const std::string key = "TEST_" + tag_;
    ASSERT_TRUE(pool_->Exec({}, upsert, {Param(key), Param(JSONB(json::object{{"n", 1}}))}));
    auto first = pool_->Exec({}, read, {Param(key)});
    ASSERT_TRUE(first && first->size() == 1);
    // Both defaults are filled by one statement, so the two times are equal to the microsecond.
    EXPECT_EQ(*first->Get<Time>(0, 1), *first->Get<Time>(0, 2));

    ASSERT_TRUE(pool_->Exec({}, upsert, {Param(key), Param(JSONB(json::object{{"n", 2}}))}));
    auto second = pool_->Exec({}, read, {Param(key)});
    ASSERT_TRUE(second && second->size() == 1);
    EXPECT_EQ(*second->Get<JSONB>(0, 0), json::object({{"n", 2}}));
    // The conflict branch sets value and updated_at and leaves created_at alone.
    EXPECT_EQ(*second->Get<Time>(0, 1), *first->Get<Time>(0, 1));
    // CURRENT_TIMESTAMP is the start of the transaction, and the second upsert runs in a later
    // one.
    EXPECT_GT(*second->Get<Time>(0, 2), *first->Get<Time>(0, 2));
}

TEST_F(RecordTest, RelationOfManyOwnersCostsOneStatement) {
    std::vector<VoteEvent> events(3);
    // The third event has no candidates, so the load must also cope with an owner for which no
    // rows come back.
    const std::size_t per_event[] = {2, 1, 0};
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].title = "event " + std::to_string(i);
        events[i].start_date = Now();
        events[i].end_date = Now();
        Insert(VoteEventTable(), events[i]);
        EXPECT_EQ(events[i].is_active, true);
        for (std::size_t k = 0; k < per_event[i]; ++k) {
            Candidate c;
            c.vote_event_id = events[i].id;
            KELVORA_GCC12_NO_RESTRICT_BEGIN
            c.name = "c" + std::to_string(k);
            KELVORA_GCC12_NO_RESTRICT_END
            Insert(CandidateTable(), c);
        }
    }
    // Made after the inserts, so it counts just the statements of the relation loads.
    itest::CountingDb counting(*pool_);
    auto st = record::LoadRelation(
        DbExecutor(counting), {}, CandidateTable(), "vote_event_id", events, [](const VoteEvent& e) { return e.id; },
        [](const Candidate& c) { return c.vote_event_id; },
        [](VoteEvent& e, std::vector<Candidate> rows) { e.candidates = std::move(rows); });
    ASSERT_TRUE(st) << st.error().message();
    // One statement fetches the candidates of all three events; a load for each owner would have
    // sent three.
    EXPECT_EQ(counting.count(), 1);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].candidates.size(), per_event[i]);
        // The rows arrive together, so this checks that each one was given to the event it belongs
        // to.
        for (const auto& c : events[i].candidates) EXPECT_EQ(c.vote_event_id, events[i].id);
    }

    std::vector<VoteEvent> no_owners;
    ASSERT_TRUE(record::LoadRelation(
        DbExecutor(counting), {}, CandidateTable(), "vote_event_id", no_owners, [](const VoteEvent& e) { return e.id; },
        [](const Candidate& c) { return c.vote_event_id; }, [](VoteEvent&, std::vector<Candidate>) {}));
    EXPECT_EQ(counting.count(), 1);  // nothing to load, nothing sent
}

// The opposite direction from the test before: three routes point at one department, so a single
// fetched row has to serve several owners.
TEST_F(RecordTest, BelongsToRelationSharesRowsAmongOwners) {
    Department from = NewDepartment("from-" + tag_), to = NewDepartment("to-" + tag_);
    std::vector<DispositionRoute> routes(3);
    for (auto& r : routes) {
        r.from_department_id = from.id;
        r.to_department_id = to.id;
        Insert(DispositionRouteTable(), r);
    }
    itest::CountingDb counting(*pool_);
    auto st = record::LoadRelation(
        DbExecutor(counting), {}, DepartmentTable(), "id", routes,
        [](const DispositionRoute& r) { return r.from_department_id; }, [](const Department& d) { return d.id; },
        [](DispositionRoute& r, std::vector<Department> rows) {
            // Each route gets a list of its own and may move from it without emptying the others'.
            // The list is empty if the department does not exist, and the field then stays unset.
            if (!rows.empty()) r.from_department = std::move(rows.front());
        });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(counting.count(), 1);
    for (const auto& r : routes) {
        ASSERT_TRUE(r.from_department.has_value());
        EXPECT_EQ(r.from_department->name, from.name);
    }
    // A column that is not in the department's description gives an error result.
    EXPECT_FALSE(record::LoadRelation(
        DbExecutor(counting), {}, DepartmentTable(), "no_column", routes,
        [](const DispositionRoute& r) { return r.id; }, [](const Department& d) { return d.id; },
        [](DispositionRoute&, std::vector<Department>) {}));
}

TEST_F(RecordTest, WritesThroughATransactionCarrier) {
    TxManager tx(*pool_);
    Uuid id{};
    auto st = tx.WithTransaction({}, [&](const Context& carrier) -> Status {
        const DbExecutor db = exec();  // joins the carried transaction
        Label l;
        l.name = "tx-" + tag_;
        if (auto s = record::Insert(db, carrier, LabelTable(), l); !s) return s;
        // Copied out of the callback so that the row can be looked for after the transaction has
        // ended.
        id = l.id;
        // Uses the carrier, so it reads inside the transaction and sees the row that is not yet
        // committed.
        if (auto s = record::First(db, carrier, LabelTable(), "id = $1", {Param(id)}); !s) return Fail(s.error());
        // Returning an error makes the manager undo the work. The same error is handed on to the
        // caller, as the message check below shows.
        return Fail(Error::Internal("undo"));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "undo");
    // Read without the carrier, outside the transaction: the insert was undone together with it.
    EXPECT_TRUE(record::First(exec(), {}, LabelTable(), "id = $1", {Param(id)}).error().IsNotFound());
}

TEST(RecordTableTest, StatementTextsComeFromTheDescription) {
    const auto& t = LabelTable();
    // Each bit selects a column by its place in the description. 0b11110 has bits 1 to 4 set, so
    // id is left out and the database makes it. All columns are returned whatever the mask, which
    // is how the record gets the stored values.
    EXPECT_EQ(t.InsertSql(0b11110),
              "INSERT INTO \"labels\" (\"name\", \"color\", \"created_at\", \"updated_at\") VALUES ($1, $2, $3, $4) "
              "RETURNING \"id\", \"name\", \"color\", \"created_at\", \"updated_at\"");
    EXPECT_EQ(&t.InsertSql(0b11110), &t.InsertSql(0b11110));  // cached
    // 0b10010 picks bit 1, name, and bit 4, updated_at. They take $1 and $2, and the key follows
    // as $3.
    EXPECT_EQ(t.UpdateSql(0b10010), "UPDATE \"labels\" SET \"name\" = $1, \"updated_at\" = $2 WHERE \"id\" = $3");
    EXPECT_EQ(t.FirstSql("name = $1"),
              "SELECT \"id\", \"name\", \"color\", \"created_at\", \"updated_at\" FROM \"labels\" WHERE name = $1 "
              "ORDER BY \"id\" LIMIT 1");
    // With an empty condition there is no WHERE and the whole table is counted. Delete, in
    // contrast, refuses an empty condition.
    EXPECT_EQ(t.CountSql(""), "SELECT count(*) FROM \"labels\"");
    EXPECT_THROW(record::Table<Label>("labels", {"id"}, {record::Col<&Label::name>("name", record::kDbDefault)}),
                 std::logic_error);
    // Names go into the statement text and cannot be sent as parameters, so a table name that is
    // not a plain identifier is refused when the description is built, before any statement
    // exists.
    EXPECT_THROW(record::Table<Label>("labels; drop", {"id"}, {record::Col<&Label::id>("id")}), std::logic_error);
}

}  // namespace
}  // namespace kelvora
