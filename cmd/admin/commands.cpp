/*
 * Carries out the admin commands on users, roles, departments, settings and attachments, and binds
 * each command's spec to its handler in one table. Session::Open must succeed first: it reads the
 * configuration and connects, and the handlers share the repositories it sets up. A handler checks
 * its options, turns an e-mail address or code into the stored record, writes by that record's id
 * and prints the outcome. Failures are returned, not printed, and a failed lookup ends the command
 * before it writes.
 */
#include "cmd/admin/commands.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cstdlib>

#include "cmd/admin/audit.hpp"
#include "cmd/admin/migrate.hpp"
#include "cmd/admin/password_input.hpp"
#include "config/configs.hpp"
#include "internal/util/json.hpp"
#include "internal/util/password.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora::admin {

namespace {

// Shown as the details of both commands that call ReadNewPassword, create-user and set-password.
constexpr std::string_view kPasswordInput =
    "The password is read from standard input (its first line), or typed twice at a prompt without echo\n"
    "when standard input is a terminal; it is never taken from the command line. 8 to 72 bytes.";

// Strips only the ends: "  a b\n" has first = 2 and last = 4, so 4 - 2 + 1 = 3 characters remain,
// "a b". Blank text has to return early, since substr would throw on a start of npos.
std::string Trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The value of a required option that must not be blank.
Result<std::string> NonBlank(const Args& args, std::string_view option) {
    // ParseArgs accepts --name= as given, so the blank value is caught here. Callers get the
    // trimmed text and should store that, not args.Get.
    std::string value = Trimmed(args.Get(option));
    if (value.empty()) return Fail("--" + std::string(option) + " must not be empty");
    return value;
}

// The text for an empty list keeps a column of ListUsers from being blank; CreateRole passes its
// own wording.
std::string Joined(const std::vector<std::string>& items, std::string_view empty = "-") {
    if (items.empty()) return std::string(empty);
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
    return out;
}

Error Because(std::string_view what, const Error& e) { return e.Wrap(what); }

// Keeps a mistyped address apart from a database failure: only not-found gets the plain message,
// anything else is reported with its cause. The address is passed on as typed, neither trimmed nor
// changed in case.
Result<User> FindUser(Session& s, const std::string& email) {
    auto user = s.users.GetByEmail(s.ctx, email);
    if (!user && user.error().IsNotFound()) return Fail("no user with e-mail " + email);
    if (!user) return Fail(Because("cannot read the user", user.error()));
    return user;
}

// Works as FindUser does, but goes through the admin store. Callers need the id for the write and
// the code for the message.
Result<Role> FindRole(Session& s, const std::string& code) {
    auto role = s.store.RoleByCode(s.ctx, code);
    if (!role && role.error().IsNotFound()) return Fail("no role with code " + code);
    if (!role) return Fail(Because("cannot read the role", role.error()));
    return role;
}

// The same split between an unknown code and a failed read as in FindUser.
Result<Department> FindDepartment(Session& s, const std::string& code) {
    auto department = s.departments.GetByCode(s.ctx, code);
    if (!department && department.error().IsNotFound()) return Fail("no department with code " + code);
    if (!department) return Fail(Because("cannot read the department", department.error()));
    return department;
}

// ---- Users ----

Status CreateUser(Session& s, const Args& args) {
    auto name = NonBlank(args, "name");
    if (!name) return Fail(name.error());
    // Unlike the name, the address is not trimmed: a stray blank is refused by the check below
    // instead of being dropped.
    const std::string& email = args.Get("email");
    // Sign-in compares the address exactly, so it is stored exactly as given.
    if (email.empty() || email.find('@') == std::string::npos || email.find_first_of(" \t\r\n") != std::string::npos) {
        return Fail("--email must be an e-mail address without spaces, such as ana@example.org");
    }
    // Asked before the password, so nobody types one for an address that is taken.
    auto existing = s.users.GetByEmail(s.ctx, email);
    // Here a successful read is the bad case; only a not-found error lets the command go on, so a
    // failed read is never taken for a free address.
    if (existing) return Fail("a user with e-mail " + email + " already exists");
    if (!existing.error().IsNotFound()) return Fail(Because("cannot read the users", existing.error()));

    auto password = ReadNewPassword();
    if (!password) return Fail(password.error());
    // Only the hash goes into the record; the password itself is not stored or printed.
    auto hash = HashPassword(password->view());
    if (!hash) return Fail(Because("cannot hash the password", hash.error()));

    User user;
    user.Name = *name;
    user.Email = email;
    user.PasswordHash = std::move(*hash);
    user.IsActive = true;
    if (auto created = s.store.CreateUser(s.ctx, user); !created) {
        // The address may have been taken since the lookup above, while the password was being
        // typed. The database's unique constraint decides then, and the message is the same as for
        // the early check.
        if (created.error().IsUniqueViolation()) return Fail("a user with e-mail " + email + " already exists");
        return Fail(Because("cannot create the user", created.error()));
    }
    fmt::print("created user {} (id {})\n", email, UuidText(user.ID));
    return {};
}

// Shared by Activate and Deactivate. The earlier state is not compared, so activating a user who
// is already active also prints "activated".
Status SetActive(Session& s, const Args& args, bool active) {
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    if (auto written = s.store.SetActive(s.ctx, user->ID, active); !written) {
        return Fail(Because("cannot update the user", written.error()));
    }
    fmt::print("{} {}\n", active ? "activated" : "deactivated", user->Email);
    return {};
}

// Command::run is a plain function pointer taking a session and the arguments, so the flag needs
// these two wrappers.
Status Activate(Session& s, const Args& args) { return SetActive(s, args, true); }
Status Deactivate(Session& s, const Args& args) { return SetActive(s, args, false); }

Status SetPassword(Session& s, const Args& args) {
    // The user is looked up first, so nobody types a new password for an address that does not
    // exist.
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    auto password = ReadNewPassword();
    if (!password) return Fail(password.error());
    auto hash = HashPassword(password->view());
    if (!hash) return Fail(Because("cannot hash the password", hash.error()));
    // Written by id, through the user repository and not the admin store that SetActive uses.
    if (auto written = s.users.UpdatePassword(s.ctx, user->ID, *hash); !written) {
        return Fail(Because("cannot update the password", written.error()));
    }
    fmt::print("password set for {}\n", user->Email);
    return {};
}

Status ListUsers(Session& s, const Args&) {
    auto users = s.store.ListUsers(s.ctx);
    if (!users) return Fail(Because("cannot list the users", users.error()));
    // The header, the format below and the command's summary in Commands() give the columns in the
    // same order; change all three together. Fields are separated by tabs, so names may contain
    // spaces.
    std::string out = "EMAIL\tSTATUS\tNAME\tROLES\tDEPARTMENTS\tID\n";
    for (const auto& u : *users) {
        out += fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", u.Email, u.IsActive ? "active" : "inactive", u.Name,
                           Joined(u.RoleCodes), Joined(u.DepartmentCodes), u.ID);
    }
    // Passed as an argument, not as the format, so that braces in a user's name are printed as
    // they are.
    fmt::print("{}", out);
    return {};
}

// ---- Roles and departments of a user ----

Status AddRole(Session& s, const Args& args) {
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    auto role = FindRole(s, args.Get("role"));
    if (!role) return Fail(role.error());
    // Two different negatives: !added means that the call failed, while a false *added means that
    // the user already had the role. The latter is a success, so a script can repeat the command.
    auto added = s.store.AddUserRole(s.ctx, user->ID, role->ID);
    if (!added) return Fail(Because("cannot add the role", added.error()));
    fmt::print("{} {} role {}\n", user->Email, *added ? "now has" : "already has", role->Code);
    return {};
}

Status RemoveRole(Session& s, const Args& args) {
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    auto role = FindRole(s, args.Get("role"));
    if (!role) return Fail(role.error());
    // As in AddRole, a false *removed is no error: the user did not have the role, and the command
    // still succeeds.
    auto removed = s.store.RemoveUserRole(s.ctx, user->ID, role->ID);
    if (!removed) return Fail(Because("cannot remove the role", removed.error()));
    fmt::print("{} {} role {}\n", user->Email, *removed ? "no longer has" : "did not have", role->Code);
    return {};
}

Status AddDepartment(Session& s, const Args& args) {
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    auto department = FindDepartment(s, args.Get("department"));
    if (!department) return Fail(department.error());
    // A false *added means that the membership was there before; only the wording of the message
    // changes.
    auto added = s.store.AddUserDepartment(s.ctx, user->ID, department->ID);
    if (!added) return Fail(Because("cannot add the membership", added.error()));
    fmt::print("{} is {} a member of {}\n", user->Email, *added ? "now" : "already", department->Code);
    return {};
}

Status RemoveDepartment(Session& s, const Args& args) {
    auto user = FindUser(s, args.Get("email"));
    if (!user) return Fail(user.error());
    auto department = FindDepartment(s, args.Get("department"));
    if (!department) return Fail(department.error());
    // A false *removed means that there was no membership to end, which also counts as success.
    auto removed = s.store.RemoveUserDepartment(s.ctx, user->ID, department->ID);
    if (!removed) return Fail(Because("cannot remove the membership", removed.error()));
    fmt::print("{} {} a member of {}\n", user->Email, *removed ? "is no longer" : "was not", department->Code);
    return {};
}

// ---- Catalogue ----

Status CreateDepartment(Session& s, const Args& args) {
    // All three texts are checked before the first database call, and the trimmed forms are what
    // is looked up and stored.
    auto name = NonBlank(args, "name");
    if (!name) return Fail(name.error());
    auto code = NonBlank(args, "code");
    if (!code) return Fail(code.error());
    auto path = NonBlank(args, "path");
    if (!path) return Fail(path.error());
    // The schema allows repeated codes, but every reader by code would then see only one of them.
    auto existing = s.departments.GetByCode(s.ctx, *code);
    if (existing) return Fail("a department with code " + *code + " already exists");
    // Not-found is the wanted answer here. Any other error stops the command, because it leaves
    // open whether the code is in use.
    if (!existing.error().IsNotFound()) return Fail(Because("cannot read the departments", existing.error()));

    Department department;
    department.Name = *name;
    department.Code = *code;
    department.Path = *path;
    // No case for a unique violation as in CreateUser, since the schema permits repeated codes;
    // the lookup above is what refuses them.
    if (auto created = s.store.CreateDepartment(s.ctx, department); !created) {
        return Fail(Because("cannot create the department", created.error()));
    }
    fmt::print("created department {} (id {})\n", department.Code, UuidText(department.ID));
    return {};
}

// Comma-separated codes, trimmed; blanks dropped, each code once in first-seen order.
std::vector<std::string> CodeList(std::string_view text) {
    std::vector<std::string> out;
    while (true) {
        // Cuts off one piece per round. For "a, b,,a" the pieces are "a", " b", "" and "a", and
        // the result is a and b. Without a comma left, substr(0, npos) takes the rest, so the last
        // piece is handled before the loop ends; empty text runs one round and adds nothing.
        const auto comma = text.find(',');
        std::string code = Trimmed(text.substr(0, comma));
        if (!code.empty() && std::ranges::find(out, code) == out.end()) out.push_back(std::move(code));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Status CreateRole(Session& s, const Args& args) {
    auto code = NonBlank(args, "code");
    if (!code) return Fail(code.error());
    auto name = NonBlank(args, "name");
    if (!name) return Fail(name.error());
    // Without --permissions the text is empty and so is the list: the role is then created with no
    // permissions.
    const std::vector<std::string> permissions = CodeList(args.Get("permissions"));

    Role role;
    role.Code = *code;
    role.Name = *name;
    // Optional and not trimmed; empty when the option was not given.
    role.Description = args.Get("description");
    // There is no lookup beforehand: a code in use shows as a unique violation. On success the
    // result lists the permissions this call created, not all those the role holds.
    auto created = s.store.CreateRole(s.ctx, role, permissions, args.Has("create-missing"));
    if (!created) {
        if (created.error().IsUniqueViolation()) return Fail("a role with code " + *code + " already exists");
        // Passed on without added context, unlike the other failures, which are wrapped as trouble
        // with creating the role.
        if (created.error().kind() == ErrorKind::kValidation) return Fail(created.error());
        return Fail(Because("cannot create the role", created.error()));
    }
    for (const auto& p : *created) fmt::print("created permission {}\n", p);
    fmt::print("created role {} (id {}) with permissions {}\n", role.Code, UuidText(role.ID),
               Joined(permissions, "(none)"));
    return {};
}

Status SetSetting(Session& s, const Args& args) {
    auto key = NonBlank(args, "key");
    if (!key) return Fail(key.error());
    // The key is trimmed and otherwise taken as it is: no list of known settings is consulted
    // here, so a misspelled key is not noticed.
    auto value = ParseJson(args.Get("value"));
    if (!value) return Fail("--value is not valid JSON: " + value.error().message());
    // The column holds a map; every setting the service reads is an object.
    if (!value->is_object()) return Fail(std::string(R"(--value must be a JSON object, such as {"value": 1})"));
    if (auto written = s.settings.Upsert(s.ctx, *key, JSONB(value->as_object())); !written) {
        return Fail(Because("cannot write the setting", written.error()));
    }
    // Prints the parsed value encoded again, so the operator sees what was understood, not the
    // text as typed.
    fmt::print("set {} to {}\n", *key, EncodeJson(*value));
    return {};
}

Status SetOutgoingPrefix(Session& s, const Args& args) {
    const std::string& prefix = args.Argument();
    // Refuses an empty argument too, as the search finds nothing in it. The prefix is only tested,
    // not trimmed, so blanks around other characters are stored and printed.
    if (prefix.find_first_not_of(" \t") == std::string::npos) return Fail(std::string("PREFIX must not be blank"));
    // Writes the same setting as set-setting would, without the operator having to write JSON: the
    // prefix AB is stored as {"value": "AB"}.
    if (auto written = s.settings.Upsert(s.ctx, "OUTGOING_LETTER_PREFIX", JSONB(json::object{{"value", prefix}}));
        !written) {
        return Fail(Because("cannot write the setting", written.error()));
    }
    fmt::print("outgoing letter numbers now begin with {}\n", prefix);
    return {};
}

Status ReextractAttachments(Session& s, const Args& args) {
    // The scopes exclude each other, so giving both is refused instead of letting the order of the
    // tests below decide. With neither flag the scope is kRecognised, the default the help
    // describes.
    if (args.Has("all") && args.Has("failed")) return Fail(std::string("give --all or --failed, not both"));
    const ReextractScope scope = args.Has("all")      ? ReextractScope::kAll
                                 : args.Has("failed") ? ReextractScope::kFailed
                                                      : ReextractScope::kRecognised;
    // Only queues: the extraction itself is left to the jobs of the running servers. The languages
    // are those this run read from the configuration in Session::Open; a server not yet restarted
    // may still work with earlier ones.
    auto queued = s.texts.Requeue(s.ctx, scope, s.ocr_languages, Now());
    if (!queued) return Fail(Because("cannot queue the attachments", queued.error()));
    fmt::print("queued {} attachments for text extraction\n", *queued);
    return {};
}

// Shared by the commands that name an existing user; the final true makes it required. create-user
// has its own entry, because its help speaks of a new, unique address.
const OptionSpec kEmail{"email", "EMAIL", "the user's e-mail address, exactly as stored", true};

}  // namespace

// Goes from run mode to file path, configuration, pool and session, and returns at the first
// failure, so a caller gets either a connected session or an error.
Result<std::unique_ptr<Session>> Session::Open() {
    const std::string path = ConfigFilePath(RunModeFor(std::getenv("ENV_MODE")));
    auto config = LoadConfigFrom(path);
    if (!config) return Fail(config.error());
    const Database& section = config->database;
    PostgresOptions options;
    // Migrate opens its own connection with this same text, taken from the pool's options, so a
    // change here affects migrations as well.
    options.conninfo = LibpqConninfo(section.host, section.port, section.db, section.username, section.password,
                                     section.ssl_mode, "Asia/Jakarta");
    // One statement at a time, plus the transaction's own connection.
    options.max_idle = 2;
    options.max_open = 2;
    auto pool = OpenPostgres(std::move(options));
    if (!pool) return Fail(Because("cannot connect to the database", pool.error()));
    // Session declares pool before the members built from *pool, so it is ready when they are
    // constructed and is released after them.
    auto session = std::make_unique<Session>(std::move(*pool));
    // Not a constructor parameter, so it has to be set before the session is handed out;
    // ReextractAttachments reads it.
    session->ocr_languages = config->search.ocr_languages;
    return session;
}

// Built on the first call and kept until the program ends, so references to entries stay valid.
// Each entry holds the spec's name, summary, details, options and, for set-outgoing-prefix alone,
// the bare argument, followed by the handler. Option names must match the texts the handler passes
// to Get and Has: the compiler does not notice a difference, and Get would just return the empty
// text.
const std::vector<Command>& Commands() {
    static const std::vector<Command> commands = {
        {{"create-user",
          "Create an active user with a profile (full name = the name).",
          kPasswordInput,
          {{"name", "NAME", "the user's name", true}, {"email", "EMAIL", "the sign-in address, unique", true}}},
         CreateUser},
        {{"activate", "Let the user sign in again.", "", {kEmail}}, Activate},
        {{"deactivate", "Refuse the user's sign-in and every request with a token issued to the user.", "", {kEmail}},
         Deactivate},
        {{"set-password", "Replace the user's password.", kPasswordInput, {kEmail}}, SetPassword},
        {{"add-role",
          "Give the user a role.",
          "Tokens carry roles and permissions: the change shows at the user's next sign-in.",
          {kEmail, {"role", "CODE", "the role's code", true}}},
         AddRole},
        {{"remove-role",
          "Take a role from the user (the assignment is marked removed, not deleted).",
          "Tokens carry roles and permissions: the change shows at the user's next sign-in.",
          {kEmail, {"role", "CODE", "the role's code", true}}},
         RemoveRole},
        {{"add-department",
          "Make the user a member of a department.",
          "",
          {kEmail, {"department", "CODE", "the department's code", true}}},
         AddDepartment},
        {{"remove-department",
          "End the user's membership of a department (marked removed, not deleted).",
          "New letters no longer reach the user through that department.",
          {kEmail, {"department", "CODE", "the department's code", true}}},
         RemoveDepartment},
        {{"create-department",
          "Create a department.",
          "",
          {{"name", "NAME", "the department's name", true},
           {"code", "CODE", "its code, unique (letter recipients name departments by code)", true},
           {"path", "PATH", "its place in the hierarchy, such as /SECRETARIAT/ARCHIVE", true}}},
         CreateDepartment},
        {{"create-role",
          "Create a role holding the listed permissions.",
          "An unknown permission code is refused, and nothing is created, unless --create-missing is given.",
          {{"code", "CODE", "the role's code, unique", true},
           {"name", "NAME", "the role's name", true},
           {"description", "TEXT", "a description", false},
           {"permissions", "CODES", "comma-separated permission codes, such as user.read,letter.read", false},
           {"create-missing", "", "create the permissions that do not exist yet", false}}},
         CreateRole},
        {{"set-setting",
          "Set an application setting to a JSON object (inserted or replaced).",
          R"(For example: --key INCOMING_LETTER_RECIPIENTS --value '{"department_codes": ["SECRETARIAT"]}')",
          {{"key", "KEY", "the setting's key", true}, {"value", "JSON", "a JSON object", true}}},
         SetSetting},
        {{"set-outgoing-prefix",
          "Set the prefix of the outgoing letter numbers (OUTGOING_LETTER_PREFIX; the default is OUT).",
          "Numbers given from then on take it, such as PREFIX0001/2027; numbers already given stay as they are.",
          {},
          "PREFIX"},
         SetOutgoingPrefix},
        {{"list-users",
          "List every user: e-mail, status, name, current roles and departments, id (tab-separated).",
          "",
          {}},
         ListUsers},
        {{"reextract-attachments",
          "Extract the text of attachments again (the running servers' extraction jobs do the work).",
          "By default the attachments that text recognition read in other languages than search.ocr-languages "
          "says now: run it after changing that setting (and restarting the servers). Their earlier text stays "
          "searchable until the new one replaces it.",
          {{"all", "", "every attachment", false}, {"failed", "", "the attachments whose extraction failed", false}}},
         ReextractAttachments},
        {MigrateSpec(), Migrate},
        {VerifySpec(), Verify},
        {SealSpec(), Seal},
    };
    return commands;
}

}  // namespace kelvora::admin
