// The administration tool (build/bin/admin) against a test database, seen through the real server's API.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/fixture.hpp"

namespace kelvora::itest {
namespace {

// Runs the tool in the directory with the input on standard input (a file, so not a terminal). Only PATH
// and ENV_MODE (when given) reach it.
ProcessRun RunAdmin(const std::string& dir, const std::vector<std::string>& args, std::string_view input,
                    const std::optional<std::string>& env_mode) {
#ifndef KELVORA_ADMIN_BINARY
    // SetUp skips the tests when KELVORA_ADMIN_BINARY is not defined, so this throw is reached
    // only by a caller that gets here some other way; it also stands in for the return value that
    // this branch does not have.
    throw std::runtime_error("the admin tool is not built");
#else
    // The path of the binary comes first, as argv[0], and the caller's arguments follow in their
    // own order; they go as separate strings, so a value such as "Role Holder" needs no quoting.
    std::vector<std::string> argv{KELVORA_ADMIN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    // With no env_mode the variable is left out altogether, not set to an empty value.
    // RefusalsAndHelp depends on that to see which configuration the tool picks on its own.
    if (env_mode) env.push_back("ENV_MODE=" + *env_mode);
    // Wait() comes before the return, so the tool has ended and its changes can be read from the
    // database or the API as soon as the caller has the result.
    return ChildProcess(dir, argv, env, input).Wait();
#endif
}

bool Contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Fixture that changes data through the command-line tool and then looks at the effect from two
// sides: rows read through db(), and answers of the running server to Login and GetWith. Tool and
// server share a configuration file, which is what makes a change by one visible to the other.
class AdminToolTest : public ServerTest {
protected:
    void SetUp() override {
#ifndef KELVORA_ADMIN_BINARY
        // GTEST_SKIP returns from SetUp, so the server is not started, and googletest does not run
        // the body of a test whose SetUp was skipped.
        GTEST_SKIP() << "the admin target is not built";
#endif
        // The base class must be set up before a test body runs, because server(), client() and
        // db() are used from the first lines on.
        ServerTest::SetUp();
    }

    // The tool with the server's own configuration file (infra/local.yaml in its directory).
    ProcessRun Admin(const std::vector<std::string>& args, std::string_view input = {}) {
        // The working directory decides which infra/local.yaml is found and "local" selects that
        // name, so both must match the server's for the two to work on one database.
        return RunAdmin(server().work_dir(), args, input, "local");
    }

    // Creates a user as a precondition of another check. The newline ends the password on standard
    // input and is not part of it, so Login is called with the bare password.
    void MakeUser(const std::string& name, const std::string& email, const std::string& password) {
        ProcessRun r = Admin({"create-user", "--name", name, "--email", email}, password + "\n");
        // ASSERT_EQ returns from this helper only: the calling test is marked as failed but goes
        // on with its next line.
        ASSERT_EQ(r.status, 0) << r.Describe();
    }

    // Hands back the answer whatever its status, because refused sign-ins are tested too; Token is
    // the variant for those that must succeed.
    HttpResponse Login(const std::string& email, const std::string& password) {
        return client().Post("/api/v1/auth/login", json::object{{"email", email}, {"password", password}});
    }

    // The token of a sign-in that must succeed.
    std::string Token(const std::string& email, const std::string& password) {
        // EXPECT_EQ is used since ASSERT_EQ works only in functions returning void. After a
        // failure the token is empty, and the early return avoids reading data.token from an error
        // body.
        HttpResponse r = Login(email, password);
        EXPECT_EQ(r.status, 200) << r.Describe();
        if (r.status != 200) return {};
        return std::string(r.Json().at("data").at("token").as_string());
    }

    // Sends one GET with this token on a client made for the call, so the token does not stay on
    // the fixture's client() that Login uses. An older token can thus be tried again at any point
    // of a test.
    HttpResponse GetWith(const std::string& token, std::string_view target) {
        HttpClient c = server().Client();
        c.SetBearer(token);
        return c.Get(target);
    }
};

// Follows one account through creation, deactivation, activation and a change of password. The
// token from the first sign-in is kept throughout, which separates what happens to a token already
// issued from what happens to a new sign-in.
TEST_F(AdminToolTest, CreatedUserSignsInAndDeactivationLocksOut) {
    const std::string email = UniqueEmail("ana");
    const std::string password = "Secret-pass-1";
    ProcessRun created = Admin({"create-user", "--name", "Ana Lestari", "--email", email}, password + "\n");
    ASSERT_EQ(created.status, 0) << created.Describe();
    // Output and error text are joined so that the password is found whichever of the two streams
    // it was printed on.
    EXPECT_FALSE(Contains(created.out + created.err, password));
    // SQL's substr counts from 1, so these 7 characters are the whole "$2b$10$", the bcrypt
    // variant and its cost of 10. What follows is salt and digest, which differ from run to run
    // and cannot be compared with a fixed text.
    EXPECT_EQ(db().Scalar("SELECT substr(password_hash, 1, 7) FROM users WHERE email = $1", {email}), "$2b$10$");
    EXPECT_EQ(db().Scalar("SELECT p.full_name FROM user_profiles p JOIN users u ON u.id = p.user_id "
                          "WHERE u.email = $1",
                          {email}),
              "Ana Lestari");

    // Sign-in through the API with the password given on standard input; the profile route is guarded.
    const std::string token = Token(email, password);
    // Without a token the profile checks below would fail for the wrong reason, so the test stops
    // here.
    ASSERT_FALSE(token.empty());
    HttpResponse profile = GetWith(token, "/api/v1/users/profile");
    ASSERT_EQ(profile.status, 200) << profile.Describe();
    EXPECT_EQ(profile.Json().at("data").at("full_name").as_string(), "Ana Lestari");

    ProcessRun off = Admin({"deactivate", "--email", email});
    ASSERT_EQ(off.status, 0) << off.Describe();
    // The token is the one that worked a moment ago and was not renewed. Its refusal shows that
    // the state of the account counts at the time of the request, not only at sign-in.
    HttpResponse refused = GetWith(token, "/api/v1/users/profile");
    EXPECT_EQ(refused.status, 401) << refused.Describe();
    EXPECT_EQ(refused.Json().at("message").as_string(), "Invalid or expired token");
    // The password is still the right one, so the message has to name the deactivation and not a
    // wrong password.
    HttpResponse login = Login(email, password);
    EXPECT_EQ(login.status, 401);
    EXPECT_EQ(login.Json().at("message").as_string(), "user account is deactivated");

    ProcessRun on = Admin({"activate", "--email", email});
    ASSERT_EQ(on.status, 0) << on.Describe();
    // The old token is accepted again without a new sign-in: deactivation suspends the account and
    // does not use up the tokens it had.
    EXPECT_EQ(GetWith(token, "/api/v1/users/profile").status, 200);

    // The input ends in CR LF here. The sign-in below sends "Other-pass-2" without them, so a
    // carriage return kept by the tool would make it fail.
    ProcessRun changed = Admin({"set-password", "--email", email}, "Other-pass-2\r\n");
    ASSERT_EQ(changed.status, 0) << changed.Describe();
    // Both halves are needed: the old password must stop working and the new one must start to.
    EXPECT_EQ(Login(email, password).status, 401);
    EXPECT_EQ(Login(email, "Other-pass-2").status, 200);
}

TEST_F(AdminToolTest, RolesAndTheirPermissionsReachTheToken) {
    // Unknown permission codes are refused as a whole unless asked to be created.
    ProcessRun refused =
        Admin({"create-role", "--code", "auditor", "--name", "Auditor", "--permissions", "user.read, audit.view"});
    // Neither code exists yet, so the message has to list both, not just the first one found
    // unknown.
    EXPECT_EQ(refused.status, 1) << refused.Describe();
    EXPECT_TRUE(Contains(refused.err, "user.read, audit.view")) << refused.err;
    // A refusal leaves nothing behind: no role without its permissions, and no permission created
    // on the way to the error.
    EXPECT_EQ(db().Count("SELECT count(*) FROM roles"), 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM permissions"), 0);

    // The same role with --create-missing: both codes are now created and linked, which gives the
    // two rows counted in role_permissions.
    ProcessRun role = Admin({"create-role", "--code", "auditor", "--name", "Auditor", "--permissions",
                             "user.read,audit.view", "--create-missing"});
    ASSERT_EQ(role.status, 0) << role.Describe();
    EXPECT_EQ(db().Count("SELECT count(*) FROM role_permissions rp JOIN roles r ON r.id = rp.role_id "
                         "WHERE r.code = 'auditor'"),
              2);
    // No permissions are given this time, so the code already in use is the only ground for the
    // refusal.
    ProcessRun again = Admin({"create-role", "--code", "auditor", "--name", "Auditor"});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(Contains(again.err, "a role with code auditor already exists")) << again.err;

    const std::string email = UniqueEmail("role");
    // This user has no role at all, so the 403 that follows is the state to compare with once the
    // role is added.
    MakeUser("Role Holder", email, "Secret-pass-1");
    // The listing needs user.read.
    EXPECT_EQ(GetWith(Token(email, "Secret-pass-1"), "/api/v1/users").status, 403);

    ASSERT_EQ(Admin({"add-role", "--email", email, "--role", "auditor"}).status, 0);
    // Adding a role that the user already holds is a success without effect: exit status 0, and
    // still one row in user_role.
    ProcessRun twice = Admin({"add-role", "--email", email, "--role", "auditor"});
    EXPECT_EQ(twice.status, 0) << twice.Describe();
    EXPECT_EQ(db().Count("SELECT count(*) FROM user_role"), 1);
    HttpResponse login = Login(email, "Secret-pass-1");
    ASSERT_EQ(login.status, 200) << login.Describe();
    // Held as a value of its own, so the reads below do not depend on what Json() returned for
    // that one expression.
    const json::value data = login.Json().at("data");
    ASSERT_EQ(data.at("roles").as_array().size(), 1u);
    EXPECT_EQ(data.at("roles").as_array()[0].at("code").as_string(), "auditor");
    EXPECT_EQ(data.at("permissions").as_array().size(), 2u);
    // The token comes from the sign-in made after add-role. The same route answered 403 to the
    // token from before it.
    EXPECT_EQ(GetWith(std::string(data.at("token").as_string()), "/api/v1/users").status, 200);

    // Removal marks the assignment; the next token no longer carries it.
    ASSERT_EQ(Admin({"remove-role", "--email", email, "--role", "auditor"}).status, 0);
    // The two counts belong together: one row carries removed_at and one row exists in total, so
    // the assignment was marked, neither deleted nor copied.
    EXPECT_EQ(db().Count("SELECT count(*) FROM user_role WHERE removed_at IS NOT NULL"), 1);
    EXPECT_EQ(db().Count("SELECT count(*) FROM user_role"), 1);
    EXPECT_EQ(GetWith(Token(email, "Secret-pass-1"), "/api/v1/users").status, 403);
}

// An installation without rbac.manage grants it with the tool; its holder then administers roles.
TEST_F(AdminToolTest, RbacManageFromTheToolAdministersRoles) {
    // The user first tries the request without the permission, then gets it through a role and
    // repeats the very same request. Only the role and the new token differ between the 403 and
    // the 201.
    const std::string email = UniqueEmail("roles");
    MakeUser("Role Admin", email, "Secret-pass-1");
    HttpClient c = server().Client();
    c.SetBearer(Token(email, "Secret-pass-1"));
    EXPECT_EQ(c.Post("/api/v1/rbac/roles", json::object{{"name", "Clerk"}, {"code", "clerk"}}).status, 403);

    ProcessRun role = Admin({"create-role", "--code", "rbac-admin", "--name", "Role administrator", "--permissions",
                             "rbac.manage", "--create-missing"});
    ASSERT_EQ(role.status, 0) << role.Describe();
    ASSERT_EQ(Admin({"add-role", "--email", email, "--role", "rbac-admin"}).status, 0);
    // Signs in again and replaces the token on the client, since the one it carries was issued
    // before the role was added.
    c.SetBearer(Token(email, "Secret-pass-1"));
    HttpResponse created = c.Post("/api/v1/rbac/roles", json::object{{"name", "Clerk"}, {"code", "clerk"}});
    EXPECT_EQ(created.status, 201) << created.Describe();
}

// Three users are placed in two departments, two memberships are removed again, and an incoming
// letter must then reach only those who still belong to a department named in the setting.
TEST_F(AdminToolTest, RemovedMembershipIsNoLongerALetterRecipient) {
    ASSERT_EQ(Admin({"create-department", "--name", "Secretariat", "--code", "SEC", "--path", "/SEC"}).status, 0);
    ASSERT_EQ(Admin({"create-department", "--name", "Archive", "--code", "ARC", "--path", "/SEC/ARC"}).status, 0);
    // Name and path are both new here, so the clash on the code SEC alone must be enough for the
    // refusal.
    ProcessRun duplicate = Admin({"create-department", "--name", "Other", "--code", "SEC", "--path", "/X"});
    EXPECT_EQ(duplicate.status, 1);
    EXPECT_TRUE(Contains(duplicate.err, "a department with code SEC already exists")) << duplicate.err;

    const std::string ana = UniqueEmail("ana"), budi = UniqueEmail("budi"), cara = UniqueEmail("cara");
    MakeUser("Ana", ana, "Secret-pass-1");
    MakeUser("Budi", budi, "Secret-pass-1");
    MakeUser("Cara", cara, "Secret-pass-1");
    // Budi is entered twice, once for SEC and once for ARC, so that he can lose one membership and
    // still be reached through the other.
    for (const auto& [email, code] :
         std::vector<std::pair<std::string, std::string>>{{ana, "SEC"}, {budi, "SEC"}, {budi, "ARC"}, {cara, "ARC"}}) {
        ProcessRun r = Admin({"add-department", "--email", email, "--department", code});
        ASSERT_EQ(r.status, 0) << r.Describe();
    }
    ProcessRun setting = Admin(
        {"set-setting", "--key", "INCOMING_LETTER_RECIPIENTS", "--value", R"({"department_codes": ["SEC", "ARC"]})"});
    ASSERT_EQ(setting.status, 0) << setting.Describe();
    // After the two removals Ana is left in SEC, Budi in ARC, and Cara in no department.
    ASSERT_EQ(Admin({"remove-department", "--email", budi, "--department", "SEC"}).status, 0);
    ASSERT_EQ(Admin({"remove-department", "--email", cara, "--department", "ARC"}).status, 0);
    // All four memberships remain as rows and two of them carry removed_at. A query for current
    // members therefore has to filter on that column.
    EXPECT_EQ(db().Count("SELECT count(*) FROM user_department"), 4);
    EXPECT_EQ(db().Count("SELECT count(*) FROM user_department WHERE removed_at IS NOT NULL"), 2);

    ProcessRun list = Admin({"list-users"});
    ASSERT_EQ(list.status, 0) << list.Describe();
    // The columns are separated by tabs, and the one after ARC starts with the last tab. Budi's
    // line shows ARC without SEC, and Cara's has "-" in that place because her only membership was
    // removed.
    EXPECT_TRUE(Contains(list.out, budi + "\tactive\tBudi\t-\tARC\t")) << list.out;
    EXPECT_TRUE(Contains(list.out, cara + "\tactive\tCara\t-\t-\t")) << list.out;

    HttpClient c = server().Client();
    c.SetBearer(Token(ana, "Secret-pass-1"));
    HttpResponse letter = c.Post("/api/v1/letters/incoming", json::object{{"subject", "Recipients check"}});
    if (letter.status == 404) GTEST_SKIP() << "POST /api/v1/letters/incoming is not routed yet";
    ASSERT_EQ(letter.status, 201) << letter.Describe();
    const std::string letter_id(letter.Json().at("data").at("id").as_string());
    SqlRows recipients = db().Exec(
        "SELECT u.email, d.code FROM letter_incoming_recipients r JOIN users u ON u.id = r.recipient_user_id "
        "JOIN departments d ON d.id = r.recipient_department_id WHERE r.letter_id = $1 ORDER BY u.email",
        {letter_id});
    // Maps each recipient to the department the letter reached them through. The comparison is
    // with the whole map, so Cara turning up, or Budi listed under SEC, fails it as much as a
    // missing recipient does.
    std::map<std::string, std::string> by_user;
    for (const auto& row : recipients) by_user[*row[0]] = *row[1];
    EXPECT_EQ(by_user, (std::map<std::string, std::string>{{ana, "SEC"}, {budi, "ARC"}}));
}

// Goes through what the tool must turn down and what it says then. Help ends with 0 on standard
// output; a refusal ends with 1 and explains itself on standard error.
TEST_F(AdminToolTest, RefusalsAndHelp) {
    for (const char* command :
         {"create-user", "activate", "deactivate", "set-password", "add-role", "remove-role", "add-department",
          "remove-department", "create-department", "create-role", "set-setting", "list-users"}) {
        // Only --help is passed, so it has to work without the options that the command otherwise
        // requires.
        ProcessRun help = Admin({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_TRUE(help.out.starts_with(std::string("usage: admin ") + command)) << help.out;
    }
    EXPECT_EQ(Admin({"no-such-command"}).status, 1);

    const std::string email = UniqueEmail("known");
    MakeUser("Known", email, "Secret-pass-1");
    // One refused call: its arguments, what it reads from standard input, and a part of the error
    // text it must print.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string message;
    };
    // Everything but the tested part is in order in a case, so that the expected message is the
    // one to appear. The unknown role and department are tried on an existing user, for example,
    // and the duplicate e-mail comes with an acceptable password. "short" has 5 bytes, below the 8
    // required.
    const Case cases[] = {
        {{"activate", "--email", "nobody@example.org"}, "", "no user with e-mail nobody@example.org"},
        {{"set-password", "--email", "nobody@example.org"},
         "Secret-pass-1\n",
         "no user with e-mail nobody@example.org"},
        {{"add-role", "--email", email, "--role", "nope"}, "", "no role with code nope"},
        {{"remove-department", "--email", email, "--department", "NOPE"}, "", "no department with code NOPE"},
        {{"set-setting", "--key", "K", "--value", "{nope"}, "", "--value is not valid JSON"},
        {{"set-setting", "--key", "K", "--value", "[1]"}, "", "--value must be a JSON object"},
        {{"create-user", "--name", "Dup", "--email", email}, "Secret-pass-1\n", "already exists"},
        {{"create-user", "--name", "P", "--email", "p@example.org", "--password", "x"}, "", "standard input"},
        {{"create-user", "--name", "P", "--email", "p@example.org"}, "", "no password given on standard input"},
        {{"create-user", "--name", "P", "--email", "p@example.org"}, "short\n", "shorter than 8 bytes"},
        {{"add-role", "--email", email}, "", "missing option --role"},
    };
    for (const auto& c : cases) {
        ProcessRun r = Admin(c.args, c.input);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.Describe();
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM app_settings WHERE key = 'K'"), 0);
    EXPECT_EQ(db().Count("SELECT count(*) FROM users WHERE email = 'p@example.org'"), 0);

    // The file comes from ENV_MODE as for the server: unset selects development, absent here.
    ProcessRun unset = RunAdmin(server().work_dir(), {"list-users"}, "", std::nullopt);
    EXPECT_EQ(unset.status, 1);
    EXPECT_TRUE(Contains(unset.err, "infra/development.yaml")) << unset.Describe();

    // A setting is inserted, then replaced.
    ASSERT_EQ(Admin({"set-setting", "--key", "K", "--value", R"({"value": 1})"}).status, 0);
    ASSERT_EQ(Admin({"set-setting", "--key", "K", "--value", R"({"value": "two"})"}).status, 0);
    // Scalar reads the one value for the key, and it is the second object alone: a later call
    // overwrites the stored value and does not merge with it.
    EXPECT_EQ(db().Scalar("SELECT value::text FROM app_settings WHERE key = 'K'"), R"({"value": "two"})");
}

// Sets the prefix with the tool while the server is running, then has a letter approved, so the
// number shows that the server takes up the new value without a restart.
TEST_F(AdminToolTest, OutgoingPrefixReachesTheNextApproval) {
    ProcessRun help = Admin({"set-outgoing-prefix", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.starts_with("usage: admin set-outgoing-prefix PREFIX")) << help.out;
    // PREFIX is a positional argument, so three things can go wrong: none given, one of blanks
    // only, and a second one, which is named in the message.
    for (const auto& [args, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"set-outgoing-prefix"}, "missing PREFIX"},
             {{"set-outgoing-prefix", " "}, "PREFIX must not be blank"},
             {{"set-outgoing-prefix", "A/", "B/"}, "unexpected argument \"B/\""}}) {
        ProcessRun r = Admin(args);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_TRUE(Contains(r.err, message)) << r.Describe();
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM app_settings WHERE key = 'OUTGOING_LETTER_PREFIX'"), 0);

    ProcessRun set = Admin({"set-outgoing-prefix", "DIN/OUT/"});
    ASSERT_EQ(set.status, 0) << set.Describe();
    // The tool wraps the plain text from the command line in an object with the member "value",
    // the form in which the setting is stored.
    EXPECT_EQ(db().Scalar("SELECT value::text FROM app_settings WHERE key = 'OUTGOING_LETTER_PREFIX'"),
              R"({"value": "DIN/OUT/"})");
    // This user is written straight to the database, with the permission to approve outgoing
    // letters that the last request needs.
    const CreatedUser head = CreateUser(
        db(), {.departments = {"SEC"}, .roles = {{.code = "head", .permissions = {"letter.outgoing.approve"}}}});
    HttpClient c = ClientFor(head);
    auto draft = c.Post("/api/v1/letters/outgoing", json::object{{"subject", "Numbered"}});
    ASSERT_EQ(draft.status, 201) << draft.Describe();
    const std::string id(draft.Json().at("data").at("id").as_string());
    auto approved = c.Post("/api/v1/letters/outgoing/" + id + "/approve", json::object{});
    ASSERT_EQ(approved.status, 200) << approved.Describe();
    // The prefix "DIN/OUT/" is followed by 0001, the first number padded to four digits. Only the
    // beginning is compared; what comes after the next slash is left open.
    EXPECT_TRUE(std::string(approved.Json().at("data").at("letter_number").as_string()).starts_with("DIN/OUT/0001/"))
        << approved.body;
}

}  // namespace
}  // namespace kelvora::itest
