// The text of attachments: every format read by the extraction jobs and found through the search, the
// files a hostile sender could make, files outside the service's store, duplicates by file and the
// re-extraction command, over real HTTP, PostgreSQL and the storage server.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "integration/support/answers.hpp"
#include "integration/support/child_process.hpp"
#include "integration/support/documents.hpp"
#include "integration/support/fixture.hpp"
#include "internal/util/ascii.hpp"
#include "internal/util/digest.hpp"

namespace kelvora::itest {
namespace {

// Base path of the incoming letters; the paths to attachments, similar letters and deletion below
// are built on it.
constexpr const char* kIncoming = "/api/v1/letters/incoming";

// Takes the "data" object out of an answer. The accessors throw when the body has no such object,
// so callers look at the status first.
json::object Data(const HttpResponse& r) { return r.Json().as_object().at("data").as_object(); }

// The service's resident memory in KiB.
long ResidentKib(pid_t pid) {
    // The line looks like "VmRSS:   51234 kB". The prefix "VmRSS:" has 6 characters, so substr(6)
    // leaves the blanks and the number; std::stol skips the blanks and stops before the unit,
    // giving 51234.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    // No such line was found, for example because the process is gone; the caller tests for a
    // positive value.
    return -1;
}

// A file as a sender would present it. Name and type are claims sent along with the bytes and need
// not agree with them.
struct File {
    std::string name;
    std::string type;
    std::string bytes;
};

// The ids under which the API knows a registered letter and its only attachment. Both are empty
// when Register failed.
struct Stored {
    std::string letter;
    std::string attachment;
};

// Fixture that takes a file the whole way: Store uploads it and registers a letter with it,
// Finished waits for the background job, and Hits asks the search. Store does not wait, so a test
// must call Finished before it relies on the extracted text.
class AttachmentTextTest : public ClerkServerTest {
protected:
    // Small files suffice, and a small limit keeps the hostile files small too.
    ServerOptions Options() override {
        // The limit of 4 MiB is what the 16 MiB document in the hostile-files test exceeds, and
        // the two workers let jobs run side by side.
        return {.config = {{"search.max-file-mib", "4"}, {"search.workers", "2"}}, .env = {{"TZ", "UTC"}}};
    }

    // Returns the URL under which the service stored the file. On failure it is empty and the
    // failure is already recorded, since ASSERT macros cannot be used in a function that returns a
    // value.
    std::string Upload(const File& file) {
        MultipartBody form;
        form.File("file", file.name, file.type, file.bytes);
        auto r = http().Request("POST", "/api/v1/files/documents", form.Body(), {{"Content-Type", form.ContentType()}});
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.status == 200 ? Str(Data(r).at("url")) : std::string();
    }

    // Registers a letter with one attachment at this URL.
    Stored Register(const std::string& subject, const std::string& url, const File& file) {
        // The URL is sent as given, together with the name and type, so a test can register an
        // address that Upload never returned.
        json::array attachments{json::object{{"file_url", url}, {"file_name", file.name}, {"file_type", file.type}}};
        auto r = http().Post(kIncoming, json::object{{"subject", subject}, {"attachments", attachments}});
        EXPECT_EQ(r.status, 201) << r.Describe();
        if (r.status != 201) return {};
        const json::object data = Data(r);
        // There is exactly one attachment in the request, so index 0 of the answer is the one just
        // registered.
        return {Str(data.at("id")), Str(data.at("attachments").at(0).at("id"))};
    }

    // Upload and registration in one step, for tests that have no interest in the URL between
    // them.
    Stored Store(const std::string& subject, const File& file) { return Register(subject, Upload(file), file); }

    std::string TextPath(const Stored& s) {
        return std::string(kIncoming) + "/" + s.letter + "/attachments/" + s.attachment + "/text";
    }

    // The attachment's text once its job has ended (the extraction runs in the background).
    json::object Finished(const Stored& s) {
        // The limit is generous so that slow recognition does not fail a test, and it keeps a
        // stuck job from hanging the run.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
        for (;;) {
            auto r = http().Get(TextPath(s));
            EXPECT_EQ(r.status, 200) << r.Describe();
            if (r.status != 200) return {};
            json::object data = Data(r);
            // After the deadline the object is returned still "pending". The caller's own check of
            // the status then fails and shows what came back.
            if (Str(data.at("status")) != "pending" || std::chrono::steady_clock::now() > deadline) return data;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The word goes into the query string without encoding, so it must contain no blanks or
    // reserved characters.
    json::array Hits(std::string_view word) {
        auto r = http().Get("/api/v1/search?q=" + std::string(word));
        EXPECT_EQ(r.status, 200) << r.Describe();
        return r.status == 200 ? Data(r).at("results").as_array() : json::array{};
    }

    // Runs the administration tool in the server's directory and in its mode, "local", so that it
    // queues jobs in the database this server works on.
    ProcessRun Admin(const std::vector<std::string>& args) {
        std::vector<std::string> argv{KELVORA_ADMIN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return ChildProcess(server().work_dir(), argv, {"ENV_MODE=local"}, "").Wait();
    }
};

// The words exist only as pixels of the picture, so they can be found only if the text is
// recognised.
File Scan(std::string_view line) { return {"scan.png", "image/png", RenderedPng(line, 200)}; }

File ScannedPdf(std::string_view line) {
    int width = 0, height = 0;
    // RenderedGrey also fills width and height, which ImagePdf needs to make sense of the bytes;
    // the call must therefore come first. Both are given the same 200.
    const std::string grey = RenderedGrey(TextPdf({std::string(line)}), 200, 0, 1, width, height);
    return {"scan.pdf", "application/pdf", ImagePdf(grey, width, height, 200)};
}

// One letter is stored for a file of each format, and the chain is then checked twice for each:
// first the extracted text itself, then the search hit that must lead back to that letter and
// attachment.
TEST_F(AttachmentTextTest, EachFormatsTextIsFoundBySearchAndNamesItsAttachment) {
    // The word occurs in this file only and not in the subject of its letter, so a hit for it can
    // come only from the attachment's text.
    struct Case {
        const char* word;
        File file;
    };
    const std::vector<Case> cases = {
        {"zebrafjord", {"report.pdf", "application/pdf", TextPdf({"Quarterly zebrafjord report", "page two"})}},
        {"kelpmarsh", {"notes.txt", "text/plain", "Minutes of the kelpmarsh meeting\r\nsecond line\n"}},
        {"dunewhistle",
         {"page.html", "text/html",
          "<html><head><title>T</title><script>var hidden = 'scriptword';</script></head>"
          "<body><p>The <b>dunewhistle</b> &amp; more</p></body></html>"}},
        {"fernquill",
         {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
          Docx({"Dear sir", "About the fernquill contract"})}},
        {"mossharbor", {"memo.odt", "application/vnd.oasis.opendocument.text", Odt({"Memo", "The mossharbor plan"})}},
        {"pelican", Scan("The pelican invoice")},
        {"walrus", ScannedPdf("The walrus receipt")},
    };
    std::vector<Stored> stored;
    // All are stored before the first wait, so the workers can read the early files while later
    // ones are being registered.
    for (const auto& tc : cases) stored.push_back(Store(std::string("Letter about ") + tc.file.name, tc.file));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& tc = cases[i];
        SCOPED_TRACE(tc.file.name);
        json::object text = Finished(stored[i]);
        ASSERT_EQ(Str(text.at("status")), "done") << json::serialize(text);
        // The digest is compared with that of the bytes sent, which shows that the stored file is
        // unchanged and that the text belongs to it.
        EXPECT_EQ(Str(text.at("sha256")), Sha256Hex(tc.file.bytes));
        EXPECT_EQ(Str(text.at("file_name")), tc.file.name);
        // Compared in lower case because case is not what is tested here; the words in the table
        // are written in lower case to match.
        EXPECT_NE(AsciiLowerCopy(Str(text.at("text"))).find(tc.word), std::string::npos) << json::serialize(text);

        json::array hits = Hits(tc.word);
        // Exactly one hit: the other six letters must not be found by this word.
        ASSERT_EQ(hits.size(), 1u) << json::serialize(hits);
        EXPECT_EQ(Str(hits[0].at("letter").at("id")), stored[i].letter);
        const json::value& attachment = hits[0].at("highlights").at("attachment");
        // An object here means that the match came from an attachment. For a match in the subject
        // alone it is null, as checked further down.
        ASSERT_TRUE(attachment.is_object()) << json::serialize(hits[0]);
        EXPECT_EQ(Str(attachment.at("id")), stored[i].attachment);
        EXPECT_EQ(Str(attachment.at("file_name")), tc.file.name);
        const std::string snippet = AsciiLowerCopy(Str(attachment.at("snippet")));
        EXPECT_NE(snippet.find("<mark>" + std::string(tc.word) + "</mark>"), std::string::npos) << snippet;
    }
    // Markup is not text, and a script's words are not either; the subject alone names no attachment.
    EXPECT_TRUE(Hits("scriptword").empty());
    // The word "letter" stands in all the subjects, which read "Letter about report.pdf" and so
    // on.
    json::array by_subject = Hits("letter");
    ASSERT_FALSE(by_subject.empty());
    EXPECT_TRUE(by_subject[0].at("highlights").at("attachment").is_null());
    // A snippet is HTML-escaped around its marks.
    json::array html = Hits("dunewhistle");
    ASSERT_EQ(html.size(), 1u);
    // The page writes &amp; for a single & in its text. That character has to be escaped again in
    // the snippet, or it would stand there bare beside the <mark> tags.
    EXPECT_NE(Str(html[0].at("highlights").at("attachment").at("snippet")).find("&amp;"), std::string::npos);
}

// Sends files made to exhaust memory or time or to break a parser. They must end as "failed" with
// a reason, the service's own memory must hardly grow, and an ordinary file must still be read
// afterwards.
TEST_F(AttachmentTextTest, HostileFilesEachEndFailedAndTheServiceGoesOn) {
    // Warm up: the first extraction's own allocations are not what is measured.
    const Stored first = Store("Warm-up", {"a.txt", "text/plain", "warm up text"});
    ASSERT_EQ(Str(Finished(first).at("status")), "done");
    const long before = ResidentKib(server().pid());
    // ResidentKib gives -1 when it finds no value, which would make the comparison at the end
    // meaningless.
    ASSERT_GT(before, 0);

    // Only the first half of this document is sent. A PDF keeps its cross-reference table and
    // trailer at the end, so the cut takes away the part where a reader starts.
    const std::string pdf = TextPdf({"A document cut short"});
    // 16 MiB of document XML, four times the limit, deflated to a few kilobytes.
    const std::string bomb = Docx({std::string(16u << 20, 'a')});
    struct Case {
        const char* label;
        File file;
    };
    // The second bomb declares only 1000 bytes for content that unpacks to 16 MiB, so a check of
    // the declared size alone would let it through. The PNG announces 100,000 x 100,000, which is
    // 10,000,000,000 pixels, out of all proportion to the file that was sent.
    const std::vector<Case> cases = {
        {"truncated PDF", {"cut.pdf", "application/pdf", pdf.substr(0, pdf.size() / 2)}},
        {"zip bomb", {"bomb.docx", "application/octet-stream", bomb}},
        {"zip bomb declaring a small size", {"liar.docx", "application/octet-stream", WithDeclaredSize(bomb, 1000)}},
        {"PNG of 100,000 x 100,000 pixels", {"huge.png", "image/png", PngAnnouncing(100000, 100000)}},
        {"PDF of 10,000 pages", {"long.pdf", "application/pdf", ManyPagePdf(10000, "the same page")}},
    };
    std::vector<Stored> stored;
    for (const auto& tc : cases) stored.push_back(Store(tc.label, tc.file));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].label);
        json::object text = Finished(stored[i]);
        EXPECT_EQ(Str(text.at("status")), "failed") << json::serialize(text);
        EXPECT_FALSE(Str(text.at("reason")).empty());
        EXPECT_TRUE(text.at("text").is_null());
        // The digest is present although the extraction failed: the file itself was fetched, and
        // the failure belongs to the reading of its content.
        EXPECT_EQ(Str(text.at("sha256")), Sha256Hex(cases[i].file.bytes));
    }
    // The files were read by child processes: the service holds no more than a file's bytes for a while.
    const long after = ResidentKib(server().pid());
    // Both values are in KiB, so the bound is 16 MiB, the size to which the document's XML
    // unpacks. A service holding that text in its own memory would reach it.
    EXPECT_LT(after - before, 16 * 1024) << "before " << before << " KiB, after " << after << " KiB";

    // An ordinary file after the bad ones shows that the workers still take jobs and that the
    // search still receives the text.
    const Stored later = Store("After the hostile files", {"b.txt", "text/plain", "still reading quietly"});
    EXPECT_EQ(Str(Finished(later).at("status")), "done");
    EXPECT_EQ(Hits("quietly").size(), 1u);
}

// Registers letters whose attachment URLs resemble the service's own but point elsewhere. They
// must be marked "external" at once, while the unchanged URL of the same file is read as usual.
TEST_F(AttachmentTextTest, FilesOutsideTheServicesStoreAreNotFetched) {
    const File file{"x.pdf", "application/pdf", TextPdf({"outside"})};
    const std::string url = Upload(file);
    ASSERT_FALSE(url.empty());
    const std::string host = url.substr(0, url.find("/documents/") + 1);
    const std::string key = url.substr(url.find("/documents/") + 11);
    // The real key is used in all of them, so the part noted beside a URL is what must make the
    // service refuse it.
    const std::vector<std::string> urls = {
        "http://files.example.invalid/documents/" + key,  // another host
        host + "profile/" + key,                          // another bucket
        host + "documents/../profile/" + key,             // a dot segment
        host + "documents/%2e%2e/profile/" + key,         // an encoded one
        host + "documents/" + key + "?x=1",               // a query
    };
    for (const auto& u : urls) {
        SCOPED_TRACE(u);
        // Known when the letter is stored: no worker has to take the job first.
        auto r = http().Get(TextPath(Register("External file", u, file)));
        ASSERT_EQ(r.status, 200) << r.Describe();
        const json::object text = Data(r);
        EXPECT_EQ(Str(text.at("status")), "external") << json::serialize(text);
        EXPECT_EQ(Str(text.at("reason")), "the file lies outside the service's storage");
        // There is no digest because no bytes were fetched from which to compute one.
        EXPECT_TRUE(text.at("sha256").is_null());
    }
    // The counter-check: this file can be read, so the refusals above were due to the URLs.
    EXPECT_EQ(Str(Finished(Register("Own file", url, file)).at("status")), "done");
}

TEST_F(AttachmentTextTest, LettersSharingAFileAreProbableDuplicates) {
    // The subjects below share no words, so the identical file is the only thing that connects the
    // first two letters.
    const File scan{"scan.txt", "text/plain", "one and the same letter, scanned twice"};
    const Stored a = Store("Permohonan izin lokasi", scan);
    const Stored b = Store("Surat dari dinas kesehatan", scan);
    const Stored other = Store("Undangan rapat koordinasi", {"other.txt", "text/plain", "a different file"});
    // The comparison needs the digests of the files, so all jobs must have ended before similar
    // letters are asked for.
    for (const Stored* s : {&a, &b, &other}) ASSERT_EQ(Str(Finished(*s).at("status")), "done");

    auto r = http().Get(std::string(kIncoming) + "/" + a.letter + "/similar");
    ASSERT_EQ(r.status, 200) << r.Describe();
    const json::array letters = Data(r).at("letters").as_array();
    // One entry only: the letter with the different file is left out, and so is the letter that
    // was asked about.
    ASSERT_EQ(letters.size(), 1u) << r.body;
    EXPECT_EQ(Str(letters[0].at("letter").at("id")), b.letter);
    EXPECT_EQ(json::serialize(letters[0].at("reasons")), R"(["same_attachment"])");
}

TEST_F(AttachmentTextTest, TheTextIsSeenWhereItsLetterIsAndCanBeExtractedAgain) {
    const Stored s = Store("Laporan", {"r.txt", "text/plain", "laporan bulanan"});
    ASSERT_EQ(Str(Finished(s).at("status")), "done");
    // A second letter with its own attachment, needed for the mixed-up paths below and counted
    // among the attachments queued later.
    const Stored elsewhere = Store("Lain", {"o.txt", "text/plain", "x"});

    // Another letter's attachment, an unknown one, and no token.
    EXPECT_EQ(
        http().Get(std::string(kIncoming) + "/" + elsewhere.letter + "/attachments/" + s.attachment + "/text").status,
        404);
    // The id of a letter stands in the place of the attachment's, so it has the right form but
    // names no attachment.
    EXPECT_EQ(http().Get(std::string(kIncoming) + "/" + s.letter + "/attachments/" + elsewhere.letter + "/text").status,
              404);
    // client() carries no token, unlike http(), so the same path that works elsewhere in this test
    // must answer 401.
    EXPECT_EQ(client().Get(TextPath(s)).status, 401);

    ProcessRun again = Admin({"reextract-attachments", "--all"});
    ASSERT_EQ(again.status, 0) << again.Describe();
    // Two letters with one attachment each were stored, hence 2.
    EXPECT_NE(again.out.find("queued 2 attachments"), std::string::npos) << again.out;
    // Nothing was read by recognition, so a change of languages queues nothing.
    ProcessRun languages = Admin({"reextract-attachments"});
    ASSERT_EQ(languages.status, 0) << languages.Describe();
    EXPECT_NE(languages.out.find("queued 0 attachments"), std::string::npos) << languages.out;
    EXPECT_EQ(Str(Finished(s).at("status")), "done");
    // Still one hit after the text was extracted a second time: the new text replaces the old one
    // and is not added beside it.
    EXPECT_EQ(Hits("bulanan").size(), 1u);

    // A deleted letter's attachments are gone with it.
    ASSERT_EQ(http().Request("DELETE", std::string(kIncoming) + "/" + s.letter).status, 200);
    // Both ways to the text must close with the letter: the direct path and the search.
    EXPECT_EQ(http().Get(TextPath(s)).status, 404);
    EXPECT_TRUE(Hits("bulanan").empty());
}

// An address space too small for the helper to load in: the limit is the child's, and its failure the file's.
class AttachmentTextMemoryLimitTest : public AttachmentTextTest {
protected:
    // These options replace those of the base class, so the file limit of 4 MiB is not set here.
    // The memory limit of 8 MiB is the point of this fixture, and one worker is enough for its
    // single file.
    ServerOptions Options() override {
        return {.config = {{"search.max-memory-mib", "8"}, {"search.workers", "1"}}, .env = {{"TZ", "UTC"}}};
    }
};

// The file is tiny and harmless, so only the limit can make its extraction fail. The server itself
// goes on and can report the reason.
TEST_F(AttachmentTextMemoryLimitTest, TheHelpersAddressSpaceIsLimited) {
    const Stored s = Store("Limited", {"small.txt", "text/plain", "a few words"});
    json::object text = Finished(s);
    EXPECT_EQ(Str(text.at("status")), "failed") << json::serialize(text);
    // The exact reason matters: it tells a helper that could not start from one that failed on the
    // file's content.
    EXPECT_EQ(Str(text.at("reason")), "the extractor could not load within the memory limit");
}

}  // namespace
}  // namespace kelvora::itest
