// The registers taken out whole over real HTTP: the CSV read back equals the list, the PDF book's pages and
// text hold the letters, the permission, and the one log row per export.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/child_process.hpp"
#include "integration/support/fixture.hpp"
#include "integration/support/pg.hpp"
#include "internal/appcontext/context_info.hpp"
#include "internal/processor/register_export_processor.hpp"

namespace kelvora::itest {
namespace {

constexpr const char* kIncoming = "/api/v1/letters/incoming";
constexpr const char* kOutgoing = "/api/v1/letters/outgoing";
// The UTF-8 byte order mark that opens each CSV body. The tests cut it off before calling ReadCsv,
// which would otherwise take it as part of the first title.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

using CsvRow = std::vector<std::string>;

// RFC 4180 read strictly: CRLF ends a record, a quoted field may hold anything with quotes doubled.
std::vector<CsvRow> ReadCsv(std::string_view text) {
    // A row is stored only once its CRLF has been read. For example, a,"b,c" followed by CRLF
    // gives one row of two fields, a and b,c, and empty text gives no rows at all.
    std::vector<CsvRow> rows;
    CsvRow row;
    std::string field;
    std::size_t i = 0;
    auto end_field = [&] {
        row.push_back(std::move(field));
        // A moved-from string holds an unspecified value, so it is cleared before the next field
        // is built in it.
        field.clear();
    };
    while (i < text.size()) {
        if (text[i] == '"') {
            // Starts just after the opening quote and leaves i just after the closing one. Commas,
            // CR and LF in between are plain content, which is how a subject of two lines stays
            // one field.
            for (++i;; ++i) {
                if (i >= text.size()) throw std::runtime_error("unterminated quoted field");
                if (text[i] == '"') {
                    // Two quotes in a row stand for one: this step skips the first and the loop's
                    // own increment skips the second, so "a""b" reads as a"b. A single quote ends
                    // the field.
                    if (i + 1 < text.size() && text[i + 1] == '"') {
                        field += '"';
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i];
            }
        }
        // Reads an unquoted field. After a quoted one, i already stands on the comma or CR and
        // nothing is added here.
        while (i < text.size() && text[i] != ',' && text[i] != '\r') {
            if (text[i] == '"' || text[i] == '\n') throw std::runtime_error("stray quote or line feed");
            field += text[i++];
        }
        // Running out of text here means the last record was cut short, so a truncated export
        // fails instead of passing as a shorter one. It also guarantees that text[i] below exists.
        if (i >= text.size()) throw std::runtime_error("record without CRLF");
        end_field();
        if (text[i] == ',') {
            // The row stays open, and the next turn reads its next field. Two commas in a row
            // therefore give an empty field between them.
            ++i;
            continue;
        }
        if (text.substr(i, 2) != "\r\n") throw std::runtime_error("bare CR");
        i += 2;
        rows.push_back(std::move(row));
        row.clear();
    }
    return rows;
}

// A missing key and a JSON null both become an empty string, because a CSV cell cannot tell the
// two apart.
std::string Text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() || it->value().is_null() ? "" : Str(it->value());
}
// Takes the name out of a nested object such as the sender or the priority. Only a missing key
// gives an empty string; a key that is present must hold an object with a name.
std::string NameOf(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? "" : Str(it->value().as_object().at("name"));
}
// Joins the file names in list order with a line feed between them and none at the end. The two
// files that Register attaches give "scan, first.pdf", a line feed, then "annex.png", so this
// column needs quoting on both counts.
std::string Attachments(const json::object& letter) {
    std::string out;
    for (const auto& a : letter.at("attachments").as_array()) {
        if (!out.empty()) out += '\n';
        out += Str(a.as_object().at("file_name"));
    }
    return out;
}
// What a spreadsheet cell holds for a text the service stores.
std::string Cell(std::string text) {
    // A spreadsheet may run a cell that begins with one of these characters as a formula, and a
    // leading apostrophe makes it plain text. So "=SUM(A1:A2) is not run" is expected as
    // "'=SUM(A1:A2) is not run". The row builders below apply this to the subject alone.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
        return "'" + text;
    }
    return text;
}

// Runs the tests with two users of one department: the registrar, whose role allows exporting and
// approving, and the clerk, who has no role and registers the letters. Expected CSV rows are built
// from the list answers, so ids, numbers and times need not be known beforehand.
class RegisterExportTest : public ServerTest {
protected:
    // With the server on UTC, the period printed in the PDF shows the same clock time as the Z
    // timestamp in the query, which the PDF test searches for literally.
    ServerOptions Options() override { return {.env = {{"TZ", "UTC"}}}; }

    void SetUp() override {
        ServerTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked again
        // here before the database is used.
        if (IsSkipped()) return;
        exporter_ = CreateUser(
            db(), {.name = "Registrar",
                   .departments = {"SEC"},
                   .roles = {{.code = "registrar", .permissions = {"register.export", "letter.outgoing.approve"}}}});
        clerk_ = CreateUser(db(), {.name = "Clerk", .departments = {"SEC"}});
        exporter_http_.emplace(ClientFor(exporter_));
        clerk_http_.emplace(ClientFor(clerk_));
        // The comma, quotes and ampersand in the name make the sender column depend on correct CSV
        // quoting in each row.
        institution_ = *db().Scalar(
            "INSERT INTO institutions (name, type, created_at, updated_at) "
            "VALUES ('Ministry, \"Works\" & Roads', 'government', now(), now()) RETURNING id");
        priority_ = *db().Scalar(
            "INSERT INTO priorities (name, level, created_at, updated_at) VALUES ('Urgent', 1, now(), now()) "
            "RETURNING id");
    }

    HttpClient& exporter() { return *exporter_http_; }
    HttpClient& clerk() { return *clerk_http_; }

    // Registers an incoming letter as the clerk and returns its id. A non-empty status is set by a
    // second request after creation. All letters share the same received and due dates, and the
    // counter gives each a different reference within a test.
    std::string Register(const std::string& subject, const std::string& status = "") {
        json::object body{
            {"subject", subject},
            {"reference_number", "REF-" + std::to_string(++count_)},
            {"received_date", "2026-03-01T08:00:00Z"},
            {"due_date", "2026-04-01T08:00:00Z"},
            {"sender_institution_id", institution_},
            {"priority_id", priority_},
            {"attachments",
             json::array{{{"file_url", "http://s/scan.pdf"},
                          {"file_name", "scan, first.pdf"},
                          {"file_type", "application/pdf"}},
                         {{"file_url", "http://s/b.png"}, {"file_name", "annex.png"}, {"file_type", "image/png"}}}}};
        auto created = clerk().Post(kIncoming, body);
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns a string.
        EXPECT_EQ(created.status, 201) << created.Describe();
        const std::string id = Str(created.Json().as_object().at("data").as_object().at("id"));
        if (!status.empty()) {
            EXPECT_EQ(clerk().Put(std::string(kIncoming) + "/" + id, json::object{{"status", status}}).status, 200);
        }
        return id;
    }

    json::array List(const std::string& path, const std::string& query) {
        // The query is appended to an existing parameter, so it must be empty or begin with an
        // ampersand. The limit is far above the 70 letters that the largest test using List
        // registers, so one page holds them all.
        auto listed = clerk().Get(path + "?limit=1000" + query);
        EXPECT_EQ(listed.status, 200) << listed.Describe();
        return listed.Json().as_object().at("data").as_object().at("letters").as_array();
    }

    // The export's body after checking what every export answer carries.
    std::string Export(const std::string& path, const std::string& query, std::string_view type,
                       std::string_view extension) {
        // Here the query follows the question mark directly, so unlike in List it takes no leading
        // ampersand. It may be empty.
        auto answer = exporter().Get(path + "/export?" + query);
        EXPECT_EQ(answer.status, 200) << answer.Describe();
        EXPECT_EQ(answer.Header("Content-Type"), std::string(type));
        // A chunked answer carries no total length up front, which is what allows the document to
        // be sent while it is still being produced.
        EXPECT_EQ(answer.Header("Transfer-Encoding"), "chunked");
        const std::string disposition = answer.Header("Content-Disposition").value_or("");
        EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
        // The closing quote is part of the search, so the extension has to be the very end of the
        // file name.
        EXPECT_NE(disposition.find(std::string(".") + std::string(extension) + "\""), std::string::npos);
        return answer.body;
    }

    // The export under export_query read back as CSV equals the list under list_query, row by row.
    void ExpectCsvIsTheList(const std::string& path, const std::string& list_query, const std::string& export_query,
                            const CsvRow& titles, CsvRow (*row_of)(const json::object& letter)) {
        SCOPED_TRACE(path + "?" + export_query);
        const json::array letters = List(path, list_query);
        const std::string body = Export(path, export_query, "text/csv; charset=utf-8", "csv");
        // Being an ASSERT, this also guards the substr below, which would throw on a body shorter
        // than the mark.
        ASSERT_EQ(body.rfind(kBom, 0), 0u);
        const std::vector<CsvRow> rows = ReadCsv(std::string_view(body).substr(kBom.size()));
        // One row more than the letters, for the titles. The size is asserted before rows are
        // indexed, and a filter that matches nothing must still give the title row.
        ASSERT_EQ(rows.size(), letters.size() + 1);
        EXPECT_EQ(rows[0], titles);
        // Compares by position, so the export must keep the list's order as well as its contents.
        for (std::size_t i = 0; i < letters.size(); ++i) EXPECT_EQ(rows[i + 1], row_of(letters[i].as_object()));
    }

    CreatedUser exporter_, clerk_;
    std::optional<HttpClient> exporter_http_, clerk_http_;
    std::string institution_, priority_;
    int count_ = 0;
};

// The subjects cover what CSV gets wrong most easily: commas, quotes, a CRLF inside a field,
// several scripts and a leading equals sign.
TEST_F(RegisterExportTest, IncomingCsvReadBackEqualsTheList) {
    Register("Plain subject");
    Register("Commas, \"quotes\"\r\nand a second line", "done");
    Register("Кириллица, Ελληνικά, العربية and हिन्दी");
    Register("=SUM(A1:A2) is not run");
    Register("Another plain one", "done");

    struct Case {
        std::string list_query;
        std::string export_query;
    };
    // The first two cases differ only in naming the format, so CSV has to be the default. Two
    // letters are done and two subjects contain "plain", but only "Another plain one" is both. All
    // five are due on 2026-04-01, so the two due bounds of 2026-03-15 put them all on one side.
    const std::vector<Case> cases = {
        {"", "format=csv"},
        {"", ""},
        {"&status=done", "status=done"},
        {"&q=plain", "q=plain"},
        {"&status=done&q=plain", "format=csv&status=done&q=plain"},
        {"&due_after=2026-03-15T00:00:00Z", "due_after=2026-03-15T00:00:00Z"},
        {"&due_before=2026-03-15T00:00:00Z", "due_before=2026-03-15T00:00:00Z"},
    };
    const CsvRow titles{"Number", "Reference", "Registered", "Received", "Due",
                        "Sender", "Subject",   "Status",     "Priority", "Attachments"};
    for (const Case& tc : cases) {
        ExpectCsvIsTheList(kIncoming, tc.list_query, tc.export_query, titles, [](const json::object& l) {
            return CsvRow{Text(l, "letter_number"), Text(l, "reference_number"),
                          Text(l, "created_at"),    Text(l, "received_date"),
                          Text(l, "due_date"),      NameOf(l, "sender_institution"),
                          Cell(Text(l, "subject")), Text(l, "status"),
                          NameOf(l, "priority"),    Attachments(l)};
        });
    }
}

// The start of the period is included and the end is not. The bounds are the letters' own
// registration times, so each case falls exactly on an edge; the counts need four distinct times.
TEST_F(RegisterExportTest, PeriodIsHalfOpenOverRegistration) {
    for (int i = 0; i < 4; ++i) Register("Letter " + std::to_string(i));
    const json::array letters = List(kIncoming, "");  // newest first
    const std::string newest = Text(letters[0].as_object(), "created_at");
    const std::string oldest = Text(letters[3].as_object(), "created_at");
    const std::string second = Text(letters[2].as_object(), "created_at");
    struct Case {
        std::string query;
        std::size_t rows;
    };
    // With letters 0 to 3 from oldest to newest: from the oldest gives 4, up to the oldest gives
    // 0, from letter 1 up to letter 3 gives letters 1 and 2, and from the newest gives 1. A period
    // that ends before it starts is not an error but an empty export.
    const std::vector<Case> cases = {
        {"from=" + oldest, 4},
        {"to=" + oldest, 0},
        {"from=" + second + "&to=" + newest, 2},
        {"from=" + newest, 1},
        {"from=" + newest + "&to=" + oldest, 0},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.query);
        const std::string body = Export(kIncoming, tc.query, "text/csv; charset=utf-8", "csv");
        EXPECT_EQ(ReadCsv(std::string_view(body).substr(kBom.size())).size(), tc.rows + 1);
    }
}

TEST_F(RegisterExportTest, OutgoingCsvReadBackEqualsTheList) {
    const std::vector<std::string> subjects = {"Reply, with \"care\"", "Ответ на письмо", "Third"};
    for (const auto& subject : subjects) {
        auto created = clerk().Post(kOutgoing, json::object{{"subject", subject},
                                                            {"recipient_name", "Dr. Ana, Head"},
                                                            {"recipient_institution_id", institution_},
                                                            {"priority_id", priority_}});
        ASSERT_EQ(created.status, 201) << created.Describe();
    }
    // One approved and sent, so that every column holds something.
    const std::string sent = Str(List(kOutgoing, "&q=third")[0].as_object().at("id"));
    // Approval needs the registrar's permission, while the clerk does the sending. These two steps
    // fill the Approved and Sent columns for this letter; for the others Text gives an empty cell
    // when the list has no value.
    auto approved = exporter().Post(std::string(kOutgoing) + "/" + sent + "/approve", json::object{});
    ASSERT_EQ(approved.status, 200) << approved.Describe();
    auto dispatched = clerk().Post(std::string(kOutgoing) + "/" + sent + "/send", json::object{{"sent_via", "email"}});
    ASSERT_EQ(dispatched.status, 200) << dispatched.Describe();
    const CsvRow titles{"Number",  "Registered", "Approved", "Sent",       "Recipient", "Recipient institution",
                        "Subject", "Status",     "Priority", "Attachments"};
    for (const std::string& query : {std::string(), std::string("q=third"), std::string("status=draft")}) {
        // The same filter serves both calls: List needs the leading ampersand and Export must not
        // have it, so it is added for the list only.
        ExpectCsvIsTheList(kOutgoing, query.empty() ? "" : "&" + query, query, titles, [](const json::object& l) {
            return CsvRow{Text(l, "letter_number"),  Text(l, "created_at"),
                          Text(l, "approved_at"),    Text(l, "sent_at"),
                          Text(l, "recipient_name"), NameOf(l, "recipient_institution"),
                          Cell(Text(l, "subject")),  Text(l, "status"),
                          NameOf(l, "priority"),     Attachments(l)};
        });
    }
}

// The book's pages and text, read with poppler's tools.
TEST_F(RegisterExportTest, PdfBookHoldsEveryLetterOnNumberedPages) {
    // Enough letters to push the book past one page, which the page checks below depend on.
    constexpr int kLetters = 70;
    for (int i = 0; i < kLetters; ++i) {
        // The number stands between words, so a search for letter 6 cannot be satisfied by letter
        // 16 or 60. Odd letters use Cyrillic and Greek, so both must come out of the PDF as real
        // text.
        Register(i % 2 == 0 ? fmt::format("Permohonan izin {} selesai", i) : fmt::format("Запрос {} Ελληνικά", i));
    }
    const json::array letters = List(kIncoming, "");
    ASSERT_EQ(letters.size(), static_cast<std::size_t>(kLetters));
    const std::string pdf = Export(kIncoming, "format=pdf&from=2020-01-01T00:00:00Z", "application/pdf", "pdf");
    ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);

    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/register-export-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path dir(pattern);
    // The temporary stream closes at the end of this statement, so the whole file is on disk
    // before the tools read it.
    std::ofstream(dir / "book.pdf", std::ios::binary) << pdf;
    auto [info_status, info] = RunShell("pdfinfo '" + (dir / "book.pdf").string() + "'");
    auto [text_status, text] = RunShell("pdftotext -raw '" + (dir / "book.pdf").string() + "' -");
    // Removed before the asserts, because a failing ASSERT leaves the test at once and the
    // directory would stay behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(info_status, 0) << info;
    ASSERT_EQ(text_status, 0) << text;

    const std::size_t at = info.find("Pages:");
    ASSERT_NE(at, std::string::npos) << info;
    // "Pages:" is six characters long; stoi then skips the padding and stops after the digits.
    const int pages = std::stoi(info.substr(at + 6));
    EXPECT_GE(pages, 2);
    // Every page has the heading with its number and the period; no page more or less.
    for (int p = 1; p <= pages; ++p) EXPECT_NE(text.find(fmt::format("Page {}\n", p)), std::string::npos) << p;
    // The line feed in the searched text matters: without it "Page 1" would also be found in "Page
    // 10".
    EXPECT_EQ(text.find(fmt::format("Page {}\n", pages + 1)), std::string::npos);
    std::size_t headings = 0;
    // Each search starts one character after the previous hit; without that step the loop would
    // find the same heading forever.
    for (std::size_t pos = 0; (pos = text.find("Register of incoming letters", pos)) != std::string::npos; ++pos) {
        ++headings;
    }
    EXPECT_EQ(headings, static_cast<std::size_t>(pages));
    EXPECT_NE(text.find("Period: from 2020-01-01 00:00"), std::string::npos);
    // Each letter's number and subject, in every script.
    for (const auto& v : letters) {
        const json::object& l = v.as_object();
        EXPECT_NE(text.find(Text(l, "letter_number")), std::string::npos) << Text(l, "letter_number");
        // The subject must appear unbroken in the extracted text, so one wrapped over two lines
        // would not be found. These subjects are short for that reason.
        EXPECT_NE(text.find(Text(l, "subject")), std::string::npos) << Text(l, "subject");
    }
}

TEST_F(RegisterExportTest, NeedsThePermission) {
    // Covers both registers, once with the default format and once as PDF.
    for (const char* path : {"/api/v1/letters/incoming/export", "/api/v1/letters/outgoing/export?format=pdf"}) {
        auto refused = clerk().Get(path);
        EXPECT_EQ(refused.status, 403) << refused.Describe();
        EXPECT_EQ(refused.Json(), (json::object{{"error", "auth_error"},
                                                {"message", "Insufficient permissions"},
                                                {"details", json::object{{"entity", "auth_handler"}}},
                                                {"code", 403}}));
    }
    // A refused export must leave no trace in the log; the same holds for bad parameters in the
    // next test.
    EXPECT_EQ(db().Count("SELECT count(*) FROM register_activity_logs"), 0);
}

TEST_F(RegisterExportTest, RefusesParametersThatDoNotParse) {
    struct Case {
        std::string target;
        std::string error;
    };
    // Each target has one bad value, and the error must name that parameter. The requests come
    // from the registrar, so the permission check cannot be what refuses them. 2026-13-01 looks
    // like a date but has no valid month.
    const std::vector<Case> cases = {
        {"/api/v1/letters/incoming/export?format=xlsx", "invalid format"},
        {"/api/v1/letters/incoming/export?from=yesterday", "invalid from"},
        {"/api/v1/letters/incoming/export?to=2026-13-01", "invalid to"},
        {"/api/v1/letters/incoming/export?due_before=x", "invalid due_before"},
        {"/api/v1/letters/outgoing/export?status=lost", "invalid status"},
        {"/api/v1/letters/outgoing/export?department_id=1", "invalid department_id"},
    };
    for (const Case& tc : cases) {
        auto refused = exporter().Get(tc.target);
        EXPECT_EQ(refused.status, 400) << tc.target;
        EXPECT_EQ(refused.Json(), ErrorBody(tc.error, 400)) << tc.target;
    }
    EXPECT_EQ(db().Count("SELECT count(*) FROM register_activity_logs"), 0);
}

TEST_F(RegisterExportTest, EachExportIsOneLogRow) {
    Register("Logged one", "done");
    Register("Logged two");
    // Two letters are registered but only one is done, so the logged row count must be 1: it
    // counts exported letters, not the whole register.
    Export(kIncoming, "format=pdf&status=done&from=2020-01-01T00:00:00Z", "application/pdf", "pdf");
    Export(kOutgoing, "q=none", "text/csv; charset=utf-8", "csv");
    auto rows = db().Exec(
        "SELECT register, action_type, actor_user_id::text, context::text FROM register_activity_logs "
        "ORDER BY occurred_at, id");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "incoming");
    EXPECT_EQ(rows[0][1], "register.exported");
    EXPECT_EQ(rows[0][2], exporter_.id);
    // Comparing parsed JSON leaves key order and spacing out of it. The filters hold the values as
    // they were sent, and the format has its own key beside them.
    EXPECT_EQ(json::parse(*rows[0][3]),
              (json::object{{"format", "pdf"},
                            {"filters", json::object{{"status", "done"}, {"from", "2020-01-01T00:00:00Z"}}},
                            {"rows", 1},
                            {"complete", true}}));
    EXPECT_EQ(rows[1][0], "outgoing");
    // No outgoing letters exist, so nothing is exported, yet the document is whole: zero rows and
    // complete are both expected.
    EXPECT_EQ(
        json::parse(*rows[1][3]),
        (json::object{{"format", "csv"}, {"filters", json::object{{"q", "none"}}}, {"rows", 0}, {"complete", true}}));
}

// A reader that takes the header and goes: the export stops (the high-water wait sees the stream closed)
// and its log row says how many letters went and that the document was not whole.
TEST_F(RegisterExportTest, AReaderThatGoesAwayEndsTheExportAndIsLogged) {
    // About 15 MB of CSV: more than the socket buffers and the high-water mark hold together.
    constexpr int kLetters = 30000;
    // Inserted straight into the table, since 30000 requests would be slow. The repeated phrase is
    // 13 characters, so each subject has 455 plus its number, and the subjects alone come to over
    // 13 MB.
    db().Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, updated_at) "
        "SELECT 'G-' || g, repeat('long subject ', 35) || g, 'new', $1, now() - g * interval '1 second', now() "
        "FROM generate_series(1, $2::int) g",
        {exporter_.id, kLetters});
    const int fd = ConnectLoopback(server().port(), std::chrono::seconds(15));
    ASSERT_GE(fd, 0);
    // A small receive buffer limits how much the kernel takes in for a client that has stopped
    // reading, so the server cannot finish sending before the close.
    const int small = 16 << 10;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::string request =
        BuildRequest("GET", std::string(kIncoming) + "/export?format=csv", "",
                     {{"Authorization", "Bearer " + MintToken(server().jwt_secret(), exporter_)}});
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string head;
    char chunk[4096];
    // Reads only until the blank line that ends the header. The start of the body may come along
    // in the last chunk, which does no harm as only the beginning of head is checked. A closed
    // connection gives 0 and an error gives -1, and both fail the assert.
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << head;
        head.append(chunk, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
    ::close(fd);

    // The export ends on the server some time after the close, so the test waits for its log line
    // before it looks for the database row.
    auto line = server().WaitForLog(
        [](const json::object& l) {
            auto msg = l.find("msg");
            return msg != l.end() && msg->value().as_string().find("(the reader went away)") != json::string::npos;
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(line.has_value());
    auto rows = db().Exec("SELECT context::text FROM register_activity_logs");
    ASSERT_EQ(rows.size(), 1u);
    const json::object context = json::parse(*rows[0][0]).as_object();
    EXPECT_EQ(context.at("complete"), false);
    // Strictly fewer than all letters: a full count would mean the export ran to its end in spite
    // of the closed connection.
    EXPECT_LT(context.at("rows").as_int64(), kLetters);
    // The service goes on serving.
    EXPECT_EQ(exporter().Get("/health").status, 200);
}

// Batches of three over letters that share registration times (and one without): each batch starts after
// the last letter of the one before, so every letter comes once, in the list's order.
class RegisterBatchTest : public DatabaseSuiteTest {};

// Collects the document in memory and answers true to each write, so the export is not cut short
// by its sink.
class KeepAll final : public ByteSink {
public:
    bool Write(std::string_view bytes) override {
        text += bytes;
        return true;
    }
    std::string text;
};

TEST_F(RegisterBatchTest, KeyBatchesCoverTheRegisterOnce) {
    const CreatedUser user = CreateUser(*db_, {.name = "Batcher"});
    // Integer division groups the times: g 1 to 3 at midnight, 4, 6 and 7 an hour later, 8 to 11
    // two hours later, and 5 has none. Without the deleted B-7, the groups in list order hold 1,
    // 4, 2 and 3 letters. Batches of three then end inside the group of four, between the pair,
    // and inside the last three, so each boundary falls between letters with equal times and only
    // the id can separate them.
    db_->Exec(
        "INSERT INTO letters_incoming (letter_number, subject, status, created_by, created_at, updated_at) "
        "SELECT 'B-' || g, 'Batch ' || g, 'new', $1, CASE WHEN g = 5 THEN NULL "
        "ELSE timestamptz '2026-02-01' + (g / 4) * interval '1 hour' END, now() FROM generate_series(1, 11) g",
        {user.id});
    db_->Exec("UPDATE letters_incoming SET deleted_at = now() WHERE letter_number = 'B-7'");
    // The expected order comes from one plain query, with the letter that has no time first and
    // ties broken by id, so it does not depend on how the batches are read.
    const SqlRows want = db_->Exec(
        "SELECT letter_number FROM letters_incoming WHERE deleted_at IS NULL "
        "ORDER BY created_at DESC NULLS FIRST, id DESC");
    ASSERT_EQ(want.size(), 10u);

    Postgres pool(PoolOptions(*db_));
    // The repository reaches the pool through this counter, so only the statements of the export
    // are counted, not the setup above.
    CountingDb counted(pool);
    const RegisterExportRepositoryImpl repository{DbExecutor(counted)};
    // The processor is called directly, without HTTP, so that the batch size can be set to 3.
    const RegisterExportProcessorImpl processor(repository, 3);
    const Context ctx = WithCaller(Context::Background(), Caller{.UserID = *ParseUuid(user.id)});
    KeepAll sink;
    auto outcome = processor.ExportIncoming(ctx, ExportIncomingLettersRequest{}, sink);
    ASSERT_TRUE(outcome) << outcome.error().message();
    EXPECT_EQ(outcome->Rows, 10);
    EXPECT_TRUE(outcome->Complete);
    // Ten letters are read as 3, 3, 3 and 1. The short fourth batch shows that the register has
    // ended, so no fifth read is allowed.
    EXPECT_EQ(counted.count(), 4 + 1) << "four reads of three and the log row";

    const std::vector<CsvRow> rows = ReadCsv(std::string_view(sink.text).substr(kBom.size()));
    ASSERT_EQ(rows.size(), want.size() + 1);
    // Column 0 is the letter number. With the sizes already equal, a match at each position rules
    // out letters skipped, repeated or out of order.
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(rows[i + 1][0], *want[i][0]) << i;
}

}  // namespace
}  // namespace kelvora::itest
