// docs/openapi.yaml against the service: its paths are exactly the route table, and answers of every route
// family, recorded from the real server, match the document's schemas (checked by tools/apicheck).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "integration/support/child_process.hpp"
#include "integration/support/fixture.hpp"
#include "internal/router/routes.hpp"
#include "internal/util/time.hpp"

namespace kelvora::itest {
namespace {

// The macro must expand to a string literal, since it initializes a std::string. Both the YAML
// document and the check tool are found under this directory, so the source tree has to exist
// where the tests run, not just where they were built.
const std::string kSourceDir = KELVORA_SOURCE_DIR;
// Built from kSourceDir, which works because namespace-scope objects of one translation unit are
// initialized in the order they are declared; the two lines can't be swapped.
const std::string kDocument = kSourceDir + "/docs/openapi.yaml";

// ---------------------------------------------------------------- route table

// "/api/v1/letters/discussions/{letter_id}/{discussion_id}" -> "/api/v1/letters/discussions/:letter_id/:discussion_id"
std::string RoutePattern(std::string path) {
    // Parameter names survive the rewrite, so the later comparison covers them too: "/x/{id}"
    // becomes "/x/:id" and does not match a routed "/x/:letter_id". Such a mismatch shows up
    // twice, as an undocumented route and as an unrouted operation.
    std::string out;
    for (char ch : path) {
        if (ch == '{')
            out.push_back(':');
        else if (ch != '}')
            out.push_back(ch);
    }
    return out;
}

std::string Upper(std::string s) {
    // The lambda takes unsigned char because std::toupper is undefined for negative values, which
    // a plain char can hold.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Puts each item on a line of its own in the set's sorted order. An empty set gives an empty
// string.
std::string Listing(const std::set<std::string>& items) {
    std::string out;
    for (const auto& i : items) out += "\n  " + i;
    return out;
}

// Reduces both sides to keys such as "GET /api/v1/users" and compares them as sets in both
// directions, so a route missing from the document and an operation missing from the router are
// both caught. A third comparison finds guarded routes that the document describes as open.
TEST(OpenApiDocument, PathsAreTheRouteTable) {
    std::set<std::string> routed, guarded;
    for (const RouteSpec& route : AppRoutes()) {
        // A route left out here must be absent from the document as well: if it were documented,
        // its key would be missing from routed and it would be reported as an operation the router
        // does not serve.
        if (OutsideApiDocument(route)) continue;
        const std::string key = std::string(route.method) + " " + std::string(route.path);
        routed.insert(key);
        if (route.guard.signed_in) guarded.insert(key);
    }
    // Without this, an empty route table next to an empty paths map would leave the three result
    // sets empty, and the test would pass having compared nothing.
    ASSERT_FALSE(routed.empty());

    const YAML::Node doc = YAML::LoadFile(kDocument);
    ASSERT_TRUE(doc["paths"].IsMap()) << kDocument;
    // The document-wide default, used below for operations that have no security entry of their
    // own. An empty list counts as no security.
    const bool secured_by_default = doc["security"].IsSequence() && doc["security"].size() > 0;
    // Lower case, as OpenAPI writes these keys. A path item may also hold keys such as parameters
    // or summary, and the set is what tells operations apart from them.
    static const std::set<std::string> kMethods = {"get", "put", "post", "delete", "patch", "head", "options", "trace"};
    std::set<std::string> documented, open;
    for (const auto& path : doc["paths"]) {
        for (const auto& entry : path.second) {
            const std::string method = entry.first.as<std::string>();
            if (!kMethods.contains(method)) continue;
            // The method is upper-cased only now, after the lookup in kMethods; the route side
            // takes its method from the table as it stands, so the table has to hold upper-case
            // names for the keys to meet.
            const std::string key = Upper(method) + " " + RoutePattern(path.first.as<std::string>());
            documented.insert(key);
            const YAML::Node security = entry.second["security"];
            // An operation's own security entry replaces the default, even when it is empty. With
            // a secured default, "security: []" is present with size 0, so the operation lands in
            // open; leaving the entry out makes it secured.
            const bool secured = security ? security.IsSequence() && security.size() > 0 : secured_by_default;
            if (!secured) open.insert(key);
        }
    }

    std::set<std::string> undocumented, unrouted, unsecured;
    // The set algorithms need sorted input, which std::set iteration provides. This one keeps what
    // is routed but not documented.
    std::set_difference(routed.begin(), routed.end(), documented.begin(), documented.end(),
                        std::inserter(undocumented, undocumented.end()));
    // The same difference with the operands swapped: what is documented but not routed.
    std::set_difference(documented.begin(), documented.end(), routed.begin(), routed.end(),
                        std::inserter(unrouted, unrouted.end()));
    // A guarded route that the document lacks is not in open, so it is reported as undocumented
    // and not a second time here. The opposite case, an unguarded route documented as secured, is
    // not compared.
    std::set_intersection(guarded.begin(), guarded.end(), open.begin(), open.end(),
                          std::inserter(unsecured, unsecured.end()));
    // These are EXPECT and not ASSERT so that one run prints all three lists.
    EXPECT_TRUE(undocumented.empty()) << "routes missing from " << kDocument << ":" << Listing(undocumented);
    EXPECT_TRUE(unrouted.empty()) << "documented operations the router does not serve:" << Listing(unrouted);
    EXPECT_TRUE(unsecured.empty()) << "guarded routes documented without the bearer scheme:" << Listing(unsecured);
}

// Every route that reads a JSON body can be refused for its size, and a file field reads as binary to every
// generator.
TEST(OpenApiDocument, BodyLimitsAndFilesAreDescribed) {
    const YAML::Node doc = YAML::LoadFile(kDocument);
    // Counts the operations that pass the filter below, so the test can tell that it really looked
    // at something.
    std::size_t json_routes = 0;
    for (const auto& path : doc["paths"]) {
        for (const auto& entry : path.second) {
            const YAML::Node op = entry.second;
            // The order of the conditions matters: a path-level entry such as a parameters list is
            // not a map and has to be ruled out before it is indexed, and requestBody has to exist
            // before its content is looked into. Operations that take only multipart bodies are
            // skipped.
            if (!op.IsMap() || !op["requestBody"] || !op["requestBody"]["content"]["application/json"]) continue;
            ++json_routes;
            EXPECT_TRUE(op["responses"]["413"])
                << entry.first.as<std::string>() << " " << path.first.as<std::string>() << " lists no 413";
        }
    }
    // Guards against a hollow pass. If the document's layout changed so that the filter matched
    // nothing, the loop would check nothing and still succeed; at least 21 JSON operations must be
    // found.
    EXPECT_GT(json_routes, 20u);
    const YAML::Node file = doc["components"]["schemas"]["FileUpload"]["properties"]["file"];
    // The empty fallback turns a missing type or format into an ordinary failed comparison instead
    // of a conversion exception.
    EXPECT_EQ(file["type"].as<std::string>(""), "string");
    EXPECT_EQ(file["format"].as<std::string>(""), "binary");
}

// ---------------------------------------------------------------- recorded answers

// Writes each answer as a JSON file that tools/apicheck/validate-answers.mjs reads.
class AnswerLog {
public:
    // Gives each log a directory of its own, so test processes running side by side do not mix
    // their answers. If creation fails the constructor throws, the destructor does not run, and
    // there is nothing to remove.
    AnswerLog() {
        std::string templ = (std::filesystem::temp_directory_path() / "kelvora-answers.XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, which is why it gets the string's own
        // writable buffer and why dir_ is set from templ afterwards.
        if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = templ;
    }
    ~AnswerLog() {
        // Cleanup also happens when an exception unwinds the test body, because keep_ is still
        // false then. Whoever wants the files must call Keep before the log goes out of scope.
        if (!keep_) std::filesystem::remove_all(dir_);
    }
    const std::string& dir() const { return dir_; }
    void Keep() { keep_ = true; }

    // The answer of an operation (its operationId), which should have the given status.
    HttpResponse operator()(std::string_view operation, int status, HttpResponse r) {
        // A non-fatal check: an answer with the wrong status is still written and the families
        // carry on, so one run shows as many mismatches as possible. ASSERT would not compile
        // here, since it needs a function returning void.
        EXPECT_EQ(r.status, status) << operation << ": " << r.Describe();
        Write("operation", operation, r);
        // Handing the response back lets a caller record an answer and read an id or a token from
        // it in one expression.
        return r;
    }
    // An answer described by components/responses/<name> rather than by an operation.
    void Component(std::string_view name, int status, const HttpResponse& r) {
        EXPECT_EQ(r.status, status) << name << ": " << r.Describe();
        // The kind becomes the key that holds the name in the sample, which is how a shared
        // response is told apart from an operation.
        Write("response", name, r);
    }

private:
    void Write(std::string_view kind, std::string_view name, const HttpResponse& r) {
        // A missing header becomes an empty type. The body then stays a JSON string, and the
        // sample records that no content type was sent.
        const std::string type = r.Header("Content-Type").value_or("");
        json::value body(r.body);
        // A prefix match, so that a type with parameters, such as "application/json;
        // charset=utf-8", is parsed as well.
        if (type.starts_with("application/json")) {
            try {
                body = json::parse(r.body);
            } catch (const std::exception&) {  // left as text: the schema check reports it
            }
        }
        // A refused login, for example, is stored as {"operation": "login", "status": 429,
        // "content_type": ..., "body": ...}. The status is the one received, not the one expected.
        json::object sample{{std::string(kind), name}, {"status", r.status}, {"content_type", type}, {"body", body}};
        char prefix[16];  // room for any int, so the compiler sees no truncation
        // The running number keeps samples of the same operation and status from overwriting each
        // other: Frame records listLabels with 401 twice, and they become 003-listLabels.401.json
        // and 004-listLabels.401.json. It also makes the files sort in request order.
        std::snprintf(prefix, sizeof prefix, "%03d-", ++count_);
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the check tool can be started on it.
        std::ofstream(dir_ + "/" + prefix + std::string(name) + "." + std::to_string(r.status) + ".json")
            << json::serialize(sample);
    }

    std::string dir_;
    // Set by Keep when the schema check fails, so that the files named in the failure message are
    // still there to look at.
    bool keep_ = false;
    // Incremented before use, so the first file is numbered 001.
    int count_ = 0;
};

// Throws when the value is not a string. In a family that ends the whole test, as nothing here
// catches it.
std::string Text(const json::value& v) { return std::string(v.as_string()); }
// Expects an answer with a "data" object and throws if there is none. A create request that was
// refused therefore fails twice: first in the status check, then here, where the families after it
// would have no id to go on with. The object is returned by value and does not depend on the
// response staying alive.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }
std::string DataId(const HttpResponse& r) { return Text(Data(r).at("id")); }
// Dates are taken relative to now so that due dates and voting periods stay in the future or the
// past whenever the test runs. A negative offset lies in the past.
std::string At(std::chrono::hours offset) { return FormatUtc(Now() + offset); }
// A well-formed id that no step here creates. It gets past the format check that "abc" fails with
// 400, and so brings out the answer for a missing record.
const std::string kUnknownId = "5f0c3e1a-9b2d-4c7e-8a1f-0d2e3c4b5a69";

// What each family of routes works with: an administrator signed in through the API, a second user
// with a token of its own, and a client without a token.
struct Session {
    // The references point at objects in the test body, which must outlive the session. The users
    // are copies: member_user.password remains the original one even after Users has changed it on
    // the server, so a family running later can't log in with it.
    AnswerLog& record;
    TestDatabase& db;
    CreatedUser admin_user;
    CreatedUser member_user;
    HttpClient& admin;
    HttpClient& member;
    HttpClient& anonymous;
};

HttpResponse Upload(HttpClient& c, std::string_view path, bool with_file, std::string_view type = "text/plain") {
    // Without a file the form is still valid multipart with one unrelated field, so the refusal
    // concerns the missing file and not a broken body.
    MultipartBody form;
    if (with_file)
        form.File("file", "Notes.TXT", type, "hello");
    else
        form.Field("other", "x");
    // The header carries the boundary that separates the parts, so body and content type have to
    // come from the same form object.
    return c.Request("POST", path, form.Body(), {{"Content-Type", form.ContentType()}});
}

// One function per route family; each records a sample of its answers, successes and error shapes.
void Frame(Session& s) {
    s.record("healthCheck", 200, s.anonymous.Get("/health"));
    // The path exists for POST only, and a GET is expected to be answered as not found. No
    // documented operation covers that, so it is recorded as a shared response.
    s.record.Component("NotFound", 404, s.anonymous.Get("/api/v1/auth/login"));
    // No token at all, then one that has three parts but is not valid; both must give the same
    // documented 401.
    s.record("listLabels", 401, s.anonymous.Get("/api/v1/master/labels"));
    s.record("listLabels", 401, s.anonymous.Get("/api/v1/master/labels", {{"Authorization", "Bearer x.y.z"}}));
    // A JSON body over the limit, refused on its declared length.
    HttpConnection conn = s.anonymous.Connect();
    // Written by hand on a raw connection because the declared length must not match what is sent:
    // it announces 1048577 bytes, one more than 1 MiB, and sends no body. A failed ASSERT leaves
    // Frame only; the other families still run.
    ASSERT_TRUE(
        conn.Send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                  std::to_string((1u << 20) + 1) + "\r\n\r\n"));
    // Has to be read from the same connection. An answer can arrive only if the server decides
    // from the headers, since the announced body is not coming.
    s.record("login", 413, conn.ReadResponse());
}

void Auth(Session& s) {
    const auto& u = s.admin_user;
    // Kept because its token is needed for the refresh and profile requests below.
    auto login =
        s.record("login", 200,
                 s.anonymous.Post("/api/v1/auth/login", json::object{{"email", u.email}, {"password", u.password}}));
    s.record("login", 401,
             s.anonymous.Post("/api/v1/auth/login", json::object{{"email", u.email}, {"password", "wrong-pass"}}));
    s.record("login", 400, s.anonymous.Post("/api/v1/auth/login", json::object{}));
    // Failures are piled up on an address of its own, so the lockout does not hit the
    // administrator's account.
    const std::string guessed = UniqueEmail("guessed");
    // Five failed attempts that are not recorded; the sixth, just below, is the one expected to be
    // refused with 429.
    for (int i = 0; i < 5; ++i) {
        s.anonymous.Post("/api/v1/auth/login", json::object{{"email", guessed}, {"password", "wrong-pass"}});
    }
    s.record("login", 429,
             s.anonymous.Post("/api/v1/auth/login", json::object{{"email", guessed}, {"password", "wrong-pass"}}));
    const std::string token = Text(Data(login).at("token"));
    // The anonymous client holds no token, so the header is passed by hand for this one request.
    s.record("refreshToken", 200,
             s.anonymous.Request("POST", "/api/v1/auth/refresh", "", {{"Authorization", "Bearer " + token}}));
    s.record("refreshToken", 401, s.anonymous.Request("POST", "/api/v1/auth/refresh"));
    s.record("getAuthProfile", 200, s.anonymous.Get("/api/v1/auth/profile", {{"Authorization", "Bearer " + token}}));
    // The same token that was just accepted, with the scheme in lower case: the test expects the
    // server to compare "Bearer" case-sensitively.
    s.record("getAuthProfile", 401, s.anonymous.Get("/api/v1/auth/profile", {{"Authorization", "bearer " + token}}));
}

void Users(Session& s) {
    s.record("listUsers", 200, s.admin.Get("/api/v1/users?page=1&limit=5"));
    s.record("listUsers", 400, s.admin.Get("/api/v1/users?page=0"));
    // The member is created without roles, while the administrator holds user.read.
    s.record("listUsers", 403, s.member.Get("/api/v1/users"));
    s.record("updateUserProfile", 200,
             s.admin.Put("/api/v1/users/profile",
                         json::object{{"display_name", "Ana"}, {"preferences", {{"theme", "dark"}}}}));
    s.record("updateUserProfile", 400, s.admin.Put("/api/v1/users/profile", json::object{{"preferences", "x"}}));
    s.record("getUserProfile", 200, s.admin.Get("/api/v1/users/profile"));
    s.record("listTitles", 200, s.admin.Get("/api/v1/users/titles"));
    s.record("listMentionUsers", 200, s.admin.Get("/api/v1/users/mention?limit=5"));
    // The member's own password path. The administrator uses it too, further down, to get the
    // refusal for changing somebody else's password.
    const std::string own = "/api/v1/users/" + s.member_user.id + "/password";
    s.record("changePassword", 400, s.member.Put("/api/v1/users/abc/password", json::object{}));
    // Both passwords are unacceptable here, the current one being wrong and the new one too short.
    // The expected 400 means that the form of the new password is judged before the current one is
    // compared.
    s.record("changePassword", 400,
             s.member.Put(own, json::object{{"current_password", "x"}, {"new_password", "short"}}));
    // The body is empty, yet the expected answer is 403 and not 400: whose account it is comes
    // before what was sent.
    s.record("changePassword", 403, s.admin.Put(own, json::object{}));
    s.record("changePassword", 200,
             s.member.Put(
                 own, json::object{{"current_password", s.member_user.password}, {"new_password", "Another-pass-2"}}));
    s.record("changePassword", 500,
             s.member.Put(own, json::object{{"current_password", "wrong-pass"}, {"new_password", "Another-pass-3"}}));
    // Another check of the account in flight: this one waits.
    s.db.Exec(
        "INSERT INTO signin_throttle (key, failures, first_failure_at, last_failure_at, attempts)"
        " VALUES ('email:' || encode(sha256(convert_to($1, 'UTF8')), 'hex'), 0, now(), now(),"
        " jsonb_build_object('elsewhere', extract(epoch FROM now()) + 600))"
        " ON CONFLICT (key) DO UPDATE SET attempts = EXCLUDED.attempts",
        {s.member_user.email});
    // The row inserted above carries an attempt dated 600 seconds ahead, under a key made from the
    // hash of the member's email. ON CONFLICT covers a row already left by the failed change
    // before it. This request comes last because the row stays, and further password changes by
    // the member would run into it.
    s.record("changePassword", 429,
             s.member.Put(own, json::object{{"current_password", "wrong-pass"}, {"new_password", "Another-pass-3"}}));
}

void Files(Session& s) {
    s.record("uploadDocument", 200, Upload(s.admin, "/api/v1/files/documents", true));
    s.record("uploadDocument", 400, Upload(s.admin, "/api/v1/files/documents", false));
    // The content is the text "hello" in both avatar uploads. Only the declared type differs:
    // image/png is expected to be accepted and the default text/plain refused.
    s.record("uploadProfileAvatar", 200, Upload(s.admin, "/api/v1/users/profile/avatar", true, "image/png"));
    s.record("uploadProfileAvatar", 400, Upload(s.admin, "/api/v1/users/profile/avatar", true));
}

void Rbac(Session& s) {
    // Created first because the role below names this code, and its id is needed for the update
    // and the delete.
    auto permission = s.record("createPermission", 201,
                               s.admin.Post("/api/v1/rbac/permissions",
                                            json::object{{"code", "letter.read"}, {"description", "Read letters"}}));
    // The same code a second time, which the test expects to be answered with 500.
    s.record("createPermission", 500, s.admin.Post("/api/v1/rbac/permissions", json::object{{"code", "letter.read"}}));
    const std::string permission_path = "/api/v1/rbac/permissions/" + DataId(permission);
    s.record("updatePermission", 200, s.admin.Put(permission_path, json::object{{"description", "Read"}}));
    s.record("updatePermission", 200, s.admin.Put("/api/v1/rbac/permissions/" + kUnknownId, json::object{}));
    s.record("updatePermission", 400, s.admin.Put("/api/v1/rbac/permissions/abc", json::object{}));
    s.record("listPermissions", 200, s.admin.Get("/api/v1/rbac/permissions"));
    s.record("createPermission", 403, s.member.Post("/api/v1/rbac/permissions", json::object{{"code", "x"}}));
    // One of the two codes does not exist. The role is expected to be created all the same, so an
    // unknown code is not an error here.
    auto role = s.record(
        "createRole", 201,
        s.admin.Post(
            "/api/v1/rbac/roles",
            json::object{{"name", "Clerk"}, {"code", "clerk"}, {"permission_codes", {"letter.read", "no.such"}}}));
    const std::string role_path = "/api/v1/rbac/roles/" + DataId(role);
    // An empty array is sent explicitly, which differs from leaving the field out: it is the shape
    // for a role with no permissions.
    s.record("updateRole", 200, s.admin.Put(role_path, json::object{{"permission_codes", json::array{}}}));
    // Goes through Request because the body has to be broken JSON, which can't be produced from a
    // JSON value.
    s.record("updateRole", 400, s.admin.Request("PUT", role_path, "not json"));
    s.record("listRoles", 200, s.admin.Get("/api/v1/rbac/roles"));
    // The role is removed before the permission it was created with. Both lists were requested
    // earlier, while they still had entries for the schema to check.
    s.record("deleteRole", 200, s.admin.Delete(role_path));
    s.record("deletePermission", 200, s.admin.Delete(permission_path));
    s.record("deletePermission", 400, s.admin.Delete("/api/v1/rbac/permissions/abc"));
}

void Master(Session& s) {
    // The markup in the name puts a character that may need escaping into the recorded answers.
    auto label =
        s.record("createLabel", 201,
                 s.admin.Post("/api/v1/master/labels", json::object{{"name", "Urgent <b>"}, {"color", "#f00"}}));
    s.record("updateLabel", 200, s.admin.Put("/api/v1/master/labels/" + DataId(label), json::object{{"color", ""}}));
    // Listed between creation and deletion, so that the answer holds at least one label; an empty
    // list would leave the item schema unchecked.
    s.record("listLabels", 200, s.admin.Get("/api/v1/master/labels"));
    s.record("deleteLabel", 200, s.admin.Delete("/api/v1/master/labels/" + DataId(label)));
    s.record("createPriority", 201,
             s.admin.Post("/api/v1/master/priorities", json::object{{"name", "High"}, {"level", 1}}));
    s.record("listPriorities", 200, s.admin.Get("/api/v1/master/priorities"));
    s.record("createInstitution", 201,
             s.admin.Post("/api/v1/master/institutions",
                          json::object{{"name", "Ministry"}, {"type", "government"}, {"email", "m@example.org"}}));
    s.record("listInstitutions", 200, s.admin.Get("/api/v1/master/institutions"));
    s.record("createDispositionAction", 201,
             s.admin.Post("/api/v1/master/disposition-actions",
                          json::object{{"code", "follow-up"}, {"label", "Follow up"}, {"sort_order", 1}}));
    // A string where a number is expected, to get the answer for a field of the wrong type.
    s.record("createDispositionAction", 400,
             s.admin.Post("/api/v1/master/disposition-actions", json::object{{"sort_order", "first"}}));
    s.record("listDispositionActions", 200, s.admin.Get("/api/v1/master/disposition-actions"));
    s.record("updateDispositionAction", 500,
             s.admin.Put("/api/v1/master/disposition-actions/" + kUnknownId, json::object{{"label", "x"}}));
    s.record("deleteDispositionAction", 400, s.admin.Delete("/api/v1/master/disposition-actions/abc"));
}

// A letter with a priority, a sender institution and an attachment.
std::string RegisterLetter(Session& s) {
    // The priority and the institution are not recorded, as Master already samples both
    // operations. Five families call this function against the same database, so it relies on the
    // same names and reference number being accepted repeatedly.
    auto priority = s.admin.Post("/api/v1/master/priorities", json::object{{"name", "Normal"}, {"level", 2}});
    auto institution =
        s.admin.Post("/api/v1/master/institutions", json::object{{"name", "Agency"}, {"type", "government"}});
    // The due date lies 48 hours ahead, which the date filter in Letters depends on. The nested
    // braces of attachments form an array holding one object; with one level fewer, the object
    // itself would be sent.
    auto letter = s.record(
        "createIncomingLetter", 201,
        s.admin.Post(
            "/api/v1/letters/incoming",
            json::object{
                {"reference_number", "REF-1"},
                {"subject", "Budget & plan"},
                {"priority_id", DataId(priority)},
                {"sender_institution_id", DataId(institution)},
                {"received_date", At(std::chrono::hours(-2))},
                {"due_date", At(std::chrono::hours(48))},
                {"attachments",
                 {{{"file_url", "http://files/a.pdf"}, {"file_name", "a.pdf"}, {"file_type", "application/pdf"}}}}}));
    return DataId(letter);
}

void Letters(Session& s) {
    const std::string id = RegisterLetter(s);
    s.record("createIncomingLetter", 400,
             s.admin.Post("/api/v1/letters/incoming", json::object{{"received_date", "2025-01-01"}}));
    // The search word matches the subject "Budget & plan" when case is ignored.
    s.record("listIncomingLetters", 200, s.admin.Get("/api/v1/letters/incoming?limit=5&q=budget"));
    // The window runs from 1 to 96 hours ahead, and the letter is due in 48, so it falls inside.
    s.record("listIncomingLetters", 200,
             s.admin.Get("/api/v1/letters/incoming?due_after=" + At(std::chrono::hours(1)) +
                         "&due_before=" + At(std::chrono::hours(96))));
    s.record("listIncomingLetters", 400, s.admin.Get("/api/v1/letters/incoming?due_before=tomorrow"));
    s.record("getIncomingLetter", 200, s.admin.Get("/api/v1/letters/incoming/" + id));
    s.record("getIncomingLetter", 400, s.admin.Get("/api/v1/letters/incoming/abc"));
    // The three reads form a series: an existing id, one that is not an id, and a well-formed id
    // without a letter.
    s.record("getIncomingLetter", 500, s.admin.Get("/api/v1/letters/incoming/" + kUnknownId));
    s.record("updateIncomingLetter", 200,
             s.admin.Put("/api/v1/letters/incoming/" + id, json::object{{"status", "read"}, {"description", "d"}}));
    // Comes last, since the requests above need the letter.
    s.record("deleteIncomingLetter", 200, s.admin.Delete("/api/v1/letters/incoming/" + id));
}

void Dispositions(Session& s) {
    const std::string letter = RegisterLetter(s);
    // The action demands a note, and the disposition below supplies one ("soon") along with the
    // action's id.
    auto action = s.admin.Post("/api/v1/master/disposition-actions",
                               json::object{{"code", "review"}, {"label", "Review"}, {"requires_note", true}});
    s.record("createDispositions", 201,
             s.admin.Post("/api/v1/letters/dispositions/" + letter,
                          json::object{{"letter_id", letter},
                                       {"to_department_ids", {s.member_user.department_ids.at(0)}},
                                       {"notes", "Please handle"},
                                       {"selected_actions", {{{"action_id", DataId(action)}, {"note", "soon"}}}}}));
    // A string instead of an array of departments gives 400; the next request leaves the
    // departments out altogether and is expected to give 500.
    s.record("createDispositions", 400,
             s.admin.Post("/api/v1/letters/dispositions/" + letter, json::object{{"to_department_ids", "x"}}));
    s.record("createDispositions", 500,
             s.admin.Post("/api/v1/letters/dispositions/" + letter, json::object{{"letter_id", letter}}));

    // One of the mentioned ids is not an id at all, and the message is still expected to be
    // created.
    auto first = s.record("createDiscussion", 201,
                          s.admin.Post("/api/v1/letters/discussions/" + letter,
                                       json::object{{"message", "Who takes this?"},
                                                    {"mentions", {{"user_ids", {s.member_user.id, "not-an-id"}}}}}));
    // Only sets up a reply by a second user beneath the first message. The operation was sampled
    // just above, so it is not recorded again.
    s.member.Post("/api/v1/letters/discussions/" + letter,
                  json::object{{"parent_id", DataId(first)}, {"message", "I do"}});
    const std::string edit = "/api/v1/letters/discussions/" + letter + "/" + DataId(first);
    s.record("updateDiscussion", 200, s.admin.Put(edit, json::object{{"message", "Who takes this one?"}}));
    // The message was written by the administrator, so the member gets the answer for editing
    // someone else's message.
    s.record("updateDiscussion", 403, s.member.Put(edit, json::object{{"message", "mine now"}}));
    s.record("updateDiscussion", 400, s.admin.Put("/api/v1/letters/discussions/" + letter + "/abc", json::object{}));
    s.record("createDiscussion", 400, s.admin.Post("/api/v1/letters/discussions/abc", json::object{}));

    s.record("getDispositionsByLetter", 200, s.admin.Get("/api/v1/letters/dispositions/" + letter));
    // A letter that does not exist is expected to give 200 here, unlike the read of a single
    // incoming letter, which gives 500.
    s.record("getDispositionsByLetter", 200, s.admin.Get("/api/v1/letters/dispositions/" + kUnknownId));
    s.record("getDispositionsByLetter", 400, s.admin.Get("/api/v1/letters/dispositions/abc"));
}

void Inbox(Session& s) {
    // New letters reach the member's department.
    const std::string department = s.member_user.department_ids.at(0);
    // The setting below lists department codes, while the created user carries department ids, so
    // the code has to be looked up.
    const std::string code = *s.db.Scalar("SELECT code FROM departments WHERE id = $1", {department});
    // Has to be in place before the letter is registered, because recipients come from it. For a
    // code ARC the stored value is {"department_codes": ["ARC"]}. The row is not removed
    // afterwards.
    s.db.Exec(
        "INSERT INTO app_settings(key, value) VALUES ('INCOMING_LETTER_RECIPIENTS', $1::jsonb) "
        "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value",
        {"{\"department_codes\": [\"" + code + "\"]}"});
    const std::string letter = RegisterLetter(s);
    const std::string receipt = "/api/v1/letters/incoming/" + letter;
    s.record("listInbox", 200, s.member.Get("/api/v1/letters/inbox?state=all&limit=5"));
    s.record("listInbox", 400, s.member.Get("/api/v1/letters/inbox?state=closed"));
    s.record("markLetterRead", 200, s.member.Post(receipt + "/read", json::object{}));
    s.record("markLetterRead", 400, s.member.Post("/api/v1/letters/incoming/abc/read", json::object{}));
    // The administrator registered the letter but is not among its recipients, so marking it read
    // is refused.
    s.record("markLetterRead", 403, s.admin.Post(receipt + "/read", json::object{}));
    s.record("markLetterCompleted", 200, s.member.Post(receipt + "/complete", json::object{}));
    s.record("markLetterCompleted", 404,
             s.member.Post("/api/v1/letters/incoming/" + kUnknownId + "/complete", json::object{}));
    // The receipt is taken through read, completed and reopened in that order; reopening needs the
    // completion just before it.
    s.record("reopenLetter", 200, s.member.Post(receipt + "/reopen", json::object{}));
    s.record("listInbox", 200, s.member.Get("/api/v1/letters/inbox"));

    auto created = s.admin.Post("/api/v1/letters/dispositions/" + letter,
                                json::object{{"letter_id", letter}, {"to_department_ids", {department}}});
    // Creating dispositions answers with a list under data, one entry for each that was made, so
    // DataId does not fit and the first entry's id is taken instead.
    const std::string disposition = Text(Data(created).at("dispositions").as_array().at(0).as_object().at("id"));
    s.record("getInboxSummary", 200, s.member.Get("/api/v1/letters/inbox/summary"));
    // Requested before the disposition is marked read, so that the unread filter has an entry to
    // return.
    s.record("listDispositionInbox", 200, s.member.Get("/api/v1/letters/disposition-inbox?state=unread"));
    s.record("listDispositionInbox", 400, s.member.Get("/api/v1/letters/disposition-inbox?state=open"));
    const std::string read = "/api/v1/letters/disposition-inbox/" + disposition + "/read";
    s.record("markDispositionRead", 200, s.member.Post(read, json::object{}));
    s.record("markDispositionRead", 403, s.admin.Post(read, json::object{}));
    s.record("markDispositionRead", 404,
             s.member.Post("/api/v1/letters/disposition-inbox/" + kUnknownId + "/read", json::object{}));
    s.record("markDispositionRead", 400, s.member.Post("/api/v1/letters/disposition-inbox/abc/read", json::object{}));
    s.record("listDispositionInbox", 200, s.member.Get("/api/v1/letters/disposition-inbox"));
}

void Outgoing(Session& s) {
    // The incoming letter that the draft answers. Its replies are requested further down.
    const std::string incoming = RegisterLetter(s);
    auto priority = s.admin.Post("/api/v1/master/priorities", json::object{{"name", "Usual"}, {"level", 2}});
    auto institution =
        s.admin.Post("/api/v1/master/institutions", json::object{{"name", "Bureau"}, {"type", "government"}});
    const std::string root = "/api/v1/letters/outgoing";
    auto draft = s.record("createOutgoingLetter", 201,
                          s.admin.Post(root, json::object{{"subject", "Our answer & data"},
                                                          {"description", "As asked"},
                                                          {"recipient_institution_id", DataId(institution)},
                                                          {"recipient_name", "Ms Head"},
                                                          {"recipient_address", "Main St 1"},
                                                          {"priority_id", DataId(priority)},
                                                          {"in_reply_to", {incoming}},
                                                          {"attachments",
                                                           {{{"file_url", "http://files/b.pdf"},
                                                             {"file_name", "b.pdf"},
                                                             {"file_type", "application/pdf"}}}}}));
    s.record("createOutgoingLetter", 400, s.admin.Post(root, json::object{{"subject", ""}}));
    // An unknown letter in the body is expected to give 400; the same id in the path gives 404.
    s.record("createOutgoingLetter", 400,
             s.admin.Post(root, json::object{{"subject", "s"}, {"in_reply_to", {kUnknownId}}}));
    const std::string id = DataId(draft);
    const std::string path = root + "/" + id;
    s.record("getOutgoingLetter", 200, s.admin.Get(path));
    s.record("getOutgoingLetter", 404, s.admin.Get(root + "/" + kUnknownId));
    s.record("updateOutgoingLetter", 200, s.admin.Put(path, json::object{{"subject", "Our answer"}}));
    // The member's refused update and approval come while the letter is still a draft, so the 403
    // is about the user and not about the letter's state.
    s.record("updateOutgoingLetter", 403, s.member.Put(path, json::object{{"subject", "mine"}}));
    s.record("approveOutgoingLetter", 403, s.member.Post(path + "/approve", json::object{}));
    // From here the letter moves from draft to approved, sent and cancelled. After each step, the
    // requests it rules out are sent for their 409, so these lines can't be reordered freely.
    s.record("approveOutgoingLetter", 200, s.admin.Post(path + "/approve", json::object{}));
    s.record("approveOutgoingLetter", 409, s.admin.Post(path + "/approve", json::object{}));
    s.record("updateOutgoingLetter", 409, s.admin.Put(path, json::object{{"subject", "late"}}));
    s.record("deleteOutgoingLetter", 409, s.admin.Delete(path));
    // The unknown channel is tried while the letter could be sent; once it is sent, the state
    // would be a second reason to refuse.
    s.record("sendOutgoingLetter", 400, s.admin.Post(path + "/send", json::object{{"sent_via", "pigeon"}}));
    s.record("sendOutgoingLetter", 200, s.admin.Post(path + "/send", json::object{{"sent_via", "email"}}));
    s.record("sendOutgoingLetter", 409, s.admin.Post(path + "/send", json::object{{"sent_via", "email"}}));
    s.record("getIncomingLetterReplies", 200, s.admin.Get("/api/v1/letters/incoming/" + incoming + "/replies"));
    s.record("getIncomingLetterReplies", 404, s.admin.Get("/api/v1/letters/incoming/" + kUnknownId + "/replies"));
    // Must run after sending and before cancelling, because it filters on the sent status. The
    // search word is found in the updated subject "Our answer".
    s.record("listOutgoingLetters", 200, s.admin.Get(root + "?limit=5&q=answer&status=sent"));
    s.record("listOutgoingLetters", 400, s.admin.Get(root + "?status=lost"));
    // The missing reason is tried first, while cancelling is still possible, so the 400 is about
    // the body.
    s.record("cancelOutgoingLetter", 400, s.admin.Post(path + "/cancel", json::object{}));
    s.record("cancelOutgoingLetter", 200, s.admin.Post(path + "/cancel", json::object{{"reason", "wrong address"}}));
    s.record("cancelOutgoingLetter", 409, s.admin.Post(path + "/cancel", json::object{{"reason", "again"}}));
    // Asked for late, when creation, update, approval, sending and cancellation are behind the
    // letter and the activity has something to show.
    s.record("getOutgoingLetterActivity", 200, s.admin.Get(path + "/activity"));
    s.record("getOutgoingLetterActivity", 400, s.admin.Get(root + "/abc/activity"));
    // A fresh draft, since the first letter can no longer be deleted after its approval. Deleting
    // it twice gives the success and then the 404.
    auto other = s.admin.Post(root, json::object{{"subject", "Never sent"}});
    s.record("deleteOutgoingLetter", 200, s.admin.Delete(root + "/" + DataId(other)));
    s.record("deleteOutgoingLetter", 404, s.admin.Delete(root + "/" + DataId(other)));
}

void CaseFiles(Session& s) {
    const std::string incoming = RegisterLetter(s);
    auto outgoing = s.admin.Post("/api/v1/letters/outgoing", json::object{{"subject", "Draft in the file"}});
    const std::string root = "/api/v1/case-files";
    auto file = s.record("createCaseFile", 201,
                         s.admin.Post(root, json::object{{"code", "CF-1"},
                                                         {"title", "Budget"},
                                                         {"description", "All of it"},
                                                         {"department_id", s.admin_user.department_ids.at(0)}}));
    // The code of the existing file with another title: it is the code that must be unique.
    s.record("createCaseFile", 409, s.admin.Post(root, json::object{{"code", "CF-1"}, {"title", "Again"}}));
    s.record("createCaseFile", 400, s.admin.Post(root, json::object{{"title", "No code"}}));
    s.record("createCaseFile", 403, s.member.Post(root, json::object{{"code", "CF-2"}, {"title", "t"}}));
    const std::string path = root + "/" + DataId(file);
    // One letter of each kind is added, so that the list requested below holds both shapes.
    s.record("addCaseFileLetter", 201,
             s.admin.Post(path + "/letters", json::object{{"kind", "incoming"}, {"letter_id", incoming}}));
    s.record("addCaseFileLetter", 201,
             s.admin.Post(path + "/letters", json::object{{"kind", "outgoing"}, {"letter_id", DataId(outgoing)}}));
    // The same incoming letter again, which conflicts because it is already in the file.
    s.record("addCaseFileLetter", 409,
             s.admin.Post(path + "/letters", json::object{{"kind", "incoming"}, {"letter_id", incoming}}));
    s.record("addCaseFileLetter", 400,
             s.admin.Post(path + "/letters", json::object{{"kind", "memo"}, {"letter_id", incoming}}));
    s.record("addCaseFileLetter", 404,
             s.admin.Post(path + "/letters", json::object{{"kind", "incoming"}, {"letter_id", kUnknownId}}));
    s.record("listCaseFileLetters", 200, s.admin.Get(path + "/letters"));
    s.record("getCaseFile", 200, s.admin.Get(path));
    s.record("getCaseFile", 404, s.admin.Get(root + "/" + kUnknownId));
    s.record("listCaseFiles", 200, s.admin.Get(root + "?status=all&q=bud"));
    s.record("listCaseFiles", 400, s.admin.Get(root + "?status=lost"));
    s.record("getIncomingLetterCaseFiles", 200, s.admin.Get("/api/v1/letters/incoming/" + incoming + "/case-files"));
    s.record("getOutgoingLetterCaseFiles", 200,
             s.admin.Get("/api/v1/letters/outgoing/" + DataId(outgoing) + "/case-files"));
    s.record("getOutgoingLetterCaseFiles", 404, s.admin.Get("/api/v1/letters/outgoing/" + kUnknownId + "/case-files"));
    s.record("updateCaseFile", 200, s.admin.Put(path, json::object{{"title", "Budget 2027"}}));
    s.record("updateCaseFile", 400, s.admin.Put(path, json::object{{"title", ""}}));
    // Only the incoming letter is taken out. The second attempt finds it gone and gives 404; the
    // outgoing one stays in the file for the check after closing.
    s.record("removeCaseFileLetter", 200, s.admin.Delete(path + "/letters/incoming/" + incoming));
    s.record("removeCaseFileLetter", 404, s.admin.Delete(path + "/letters/incoming/" + incoming));
    s.record("closeCaseFile", 200, s.admin.Post(path + "/close", json::object{}));
    // The letter is still in the file, so the conflict comes from the file being closed and not
    // from a missing entry.
    s.record("removeCaseFileLetter", 409, s.admin.Delete(path + "/letters/outgoing/" + DataId(outgoing)));
    s.record("reopenCaseFile", 200, s.admin.Post(path + "/reopen", json::object{}));
    s.record("reopenCaseFile", 404, s.admin.Post(root + "/" + kUnknownId + "/reopen", json::object{}));
}

void DispositionRoutes(Session& s) {
    // Leads from the administrator's department to the member's. The allowed actions are an object
    // with a list of codes, not a bare list.
    auto route = s.record("createDispositionRoute", 201,
                          s.admin.Post("/api/v1/disposition-routes",
                                       json::object{{"from_department_id", s.admin_user.department_ids.at(0)},
                                                    {"to_department_id", s.member_user.department_ids.at(0)},
                                                    {"allowed_actions", {{"codes", {"review"}}}}}));
    const std::string path = "/api/v1/disposition-routes/" + DataId(route);
    s.record("getDispositionRoute", 200, s.admin.Get(path));
    s.record("getDispositionRoute", 500, s.admin.Get("/api/v1/disposition-routes/" + kUnknownId));
    s.record("updateDispositionRoute", 200, s.admin.Put(path, json::object{{"is_active", false}}));
    s.record("updateDispositionRoute", 400, s.admin.Put(path, json::object{{"is_active", "no"}}));
    // The flag travels in the query and there is no body. The route is already inactive from the
    // update above, so setting the same value again is expected to succeed.
    s.record("setDispositionRouteActive", 200, s.admin.Request("PUT", path + "/active?active=false"));
    s.record("setDispositionRouteActive", 400, s.admin.Request("PUT", "/api/v1/disposition-routes/abc/active"));
    s.record("listDispositionRoutesByDepartment", 200, s.admin.Get("/api/v1/disposition-routes/department"));
}

void Voting(Session& s) {
    // Both lists are requested before a vote event exists, and again after one has been created,
    // so the empty and the filled answer are both checked.
    s.record("listVoteEvents", 200, s.admin.Get("/api/v1/vote-events"));
    s.record("getActiveVoteEvents", 200, s.admin.Get("/api/v1/vote-events/active"));
    // Runs from an hour ago to an hour ahead, so the event is open when the vote below is cast.
    auto event = s.record("createVoteEvent", 201,
                          s.admin.Post("/api/v1/vote-events", json::object{{"title", "Chair"},
                                                                           {"description", "Who chairs"},
                                                                           {"start_date", At(std::chrono::hours(-1))},
                                                                           {"end_date", At(std::chrono::hours(1))}}));
    // The end lies two hours before the start; the test expects 500 for that, and 400 for the
    // malformed date that follows.
    s.record("createVoteEvent", 500,
             s.admin.Post("/api/v1/vote-events", json::object{{"title", "Backwards"},
                                                              {"start_date", At(std::chrono::hours(1))},
                                                              {"end_date", At(std::chrono::hours(-1))}}));
    s.record("createVoteEvent", 400, s.admin.Post("/api/v1/vote-events", json::object{{"start_date", "2025-01-01"}}));
    const std::string id = DataId(event);
    auto candidate = s.record(
        "createCandidate", 201,
        s.admin.Post("/api/v1/candidates", json::object{{"vote_event_id", id}, {"name", "Ana"}, {"image_url", "u"}}));
    s.record("createCandidate", 500, s.admin.Post("/api/v1/candidates", json::object{{"vote_event_id", kUnknownId}}));
    s.record("getVoteEvent", 200, s.admin.Get("/api/v1/vote-events/" + id));
    s.record("getVoteEvent", 400, s.admin.Get("/api/v1/vote-events/abc"));
    s.record("listVoteEvents", 200, s.admin.Get("/api/v1/vote-events?limit=5"));
    s.record("getActiveVoteEvents", 200, s.admin.Get("/api/v1/vote-events/active"));
    // Shared by two requests: the first vote is accepted, and the identical second one gets the
    // answer for having voted already.
    const json::object ballot{{"vote_event_id", id}, {"candidate_id", DataId(candidate)}};
    // Asked before the member votes, so the recorded status is that of someone who has not voted
    // yet.
    s.record("checkVoteStatus", 200, s.member.Get("/api/v1/vote-events/" + id + "/vote-status"));
    s.record("submitVote", 201, s.member.Post("/api/v1/votes", ballot));
    s.record("submitVote", 400, s.member.Post("/api/v1/votes", ballot));
    s.record("submitVote", 400, s.member.Post("/api/v1/votes", json::object{{"candidate_id", 1}}));
    s.record("getVoteResults", 200, s.admin.Get("/api/v1/vote-events/" + id + "/results"));
    // Results for an event that does not exist are expected to be answered with 200, so this shape
    // must fit the schema too.
    s.record("getVoteResults", 200, s.admin.Get("/api/v1/vote-events/" + kUnknownId + "/results"));
    s.record("updateVoteEvent", 200,
             s.admin.Put("/api/v1/vote-events/" + id, json::object{{"title", "Chair 2"},
                                                                   {"start_date", At(std::chrono::hours(-1))},
                                                                   {"end_date", At(std::chrono::hours(2))},
                                                                   {"is_active", true}}));
    // The number 1 in place of a boolean is refused, not converted.
    s.record("updateVoteEvent", 400, s.admin.Put("/api/v1/vote-events/" + id, json::object{{"is_active", 1}}));
    s.record("deleteVoteEvent", 200, s.admin.Delete("/api/v1/vote-events/" + id));
}

// The families whose answers are checked; a new family is one more line here.
using Family = void (*)(Session&);
// The families run in this order against one server and one database, and what they change stays
// for those after them: Users replaces the member's password, and Inbox sets who receives new
// letters. A family added in the middle has to cope with that state.
constexpr Family kFamilies[] = {Frame,   Auth,         Users, Files,    Rbac,      Master,
                                Letters, Dispositions, Inbox, Outgoing, CaseFiles, DispositionRoutes,
                                Voting};

// Runs the document's schema check over the recorded answers; its output and exit status.
std::pair<int, std::string> CheckAnswers(const std::string& dir) {
    // The quotes keep directories with spaces in one piece. Standard error is merged into the
    // output, so the tool's complaints end up in the test's failure message.
    const std::string command = "'" + kSourceDir + "/tools/apicheck/check' answers '" + dir + "' 2>&1";
    return RunShell(command);
}

class OpenApiAnswers : public ServerTest {};

TEST_F(OpenApiAnswers, MatchTheDocumentSchemas) {
    // The roles list the permissions that the guarded requests in the families need; taking one
    // out turns expected successes into 403 answers.
    const CreatedUser admin = CreateUser(
        db(),
        {.name = "Ana Admin",
         .departments = {"SEC"},
         .roles = {{.code = "admin",
                    .permissions = {"user.read", "rbac.manage", "letter.outgoing.approve", "case_file.manage"}}}});
    // Gets no roles, which the families rely on for their 403 answers, and sits in a different
    // department from the administrator.
    const CreatedUser member = CreateUser(db(), {.name = "Budi Member", .with_profile = false, .departments = {"ARC"}});
    auto login =
        client().Post("/api/v1/auth/login", json::object{{"email", admin.email}, {"password", admin.password}});
    // Fatal, because the token below comes from this answer and the administrator's requests
    // depend on it.
    ASSERT_EQ(login.status, 200) << login.Describe();
    HttpClient admin_client(server().port());
    admin_client.SetBearer(Text(Data(login).at("token")));
    HttpClient member_client = ClientFor(member);
    HttpClient anonymous(server().port());

    // Declared before the session that refers to it, and living to the end of the test, so the
    // files are still there when the check runs.
    AnswerLog record;
    Session session{record, db(), admin, member, admin_client, member_client, anonymous};
    for (Family family : kFamilies) family(session);

    // Runs once, after the last family has written its files. A wrong status alone does not show
    // up here; it has already been reported when it was recorded.
    const auto [status, output] = CheckAnswers(record.dir());
    // Tied to the schema check alone: when the schemas match, the directory is removed even if a
    // status check failed earlier.
    if (status != 0) record.Keep();
    EXPECT_EQ(status, 0) << "answers kept in " << record.dir() << "\n" << output;
}

}  // namespace
}  // namespace kelvora::itest
