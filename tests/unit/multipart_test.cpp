/*
 * Checks a parser for multipart form bodies against request bodies built in memory. Small builders
 * write single parts, tests join them and add the close delimiter, and the result of a field
 * lookup is flattened to one string so that a table row can state success or an error alike. Other
 * tests drive the reader directly: NextPart moves to a part, and ReadContent then reads the
 * content of the part just returned. Content comes back as a view into the body, so the body has
 * to stay alive while a result is examined.
 */
#include "internal/util/multipart.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/util/compiler.hpp"

using namespace kelvora::multipart;

namespace {

// The boundary has to match the XyZ that the builders and the literal bodies below write into
// their delimiters.
constexpr std::string_view kType = "multipart/form-data; boundary=XyZ";

// The line break after the content belongs to the delimiter that follows, not to the content:
// "hello" is written as hello\r\n and read back as five bytes. Parts can therefore be joined
// directly, but the last one needs kClose after it.
std::string FilePart(std::string_view name, std::string_view filename, std::string_view content,
                     std::string_view type = "image/png") {
    std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"; filename=\"" +
                    std::string(filename) + "\"\r\n";
    // An empty type leaves the whole header out, which the lookup reports as an empty content
    // type, "ok a [] x".
    if (!type.empty()) p += "Content-Type: " + std::string(type) + "\r\n";
    return p + "\r\n" + std::string(content) + "\r\n";
}

// Without a filename parameter the part counts as a plain value, so a lookup passes over it even
// when its name matches.
std::string ValuePart(std::string_view name, std::string_view value) {
    return "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" + std::string(value) +
           "\r\n";
}

constexpr std::string_view kClose = "--XyZ--\r\n";

// The content is copied into the returned string, so the text stays valid after the body is gone.
std::string Describe(const std::expected<FormFile, FormFileError>& r) {
    if (r) return "ok " + r->filename + " [" + r->content_type + "] " + std::string(r->content);
    switch (r.error()) {
        case FormFileError::kMissing:
            return "missing";
        case FormFileError::kUnreadable:
            return "unreadable";
        case FormFileError::kTooLarge:
            return "too large";
    }
    // Keeps a return on the path where the error is none of the three enumerators.
    return "?";
}

}  // namespace

// The media type and the parameter name match in any case, and quotes and backslash escapes are
// removed from the value: the quoted q\"x becomes q"x. A boundary that is absent, empty, given
// twice, unclosed, 201 characters long or ending in a space yields nothing rather than a best
// guess.
TEST(Multipart, BoundaryFromContentType) {
    struct Case {
        std::string content_type;
        std::optional<std::string> want;
    } cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; boundary=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=\"q\\\"x\"", "q\"x"},
        {"multipart/form-data; charset=utf-8; boundary=abc;", "abc"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=a; boundary=b", std::nullopt},
        {"multipart/form-data; boundary=a b", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
        {"multipart/form-data; boundary=\"" + std::string(201, 'a') + "\"", std::nullopt},
        {"multipart/form-data; boundary=\"ends \"", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(FormDataBoundary(tc.content_type), tc.want) << tc.content_type;
    }
}

TEST(Multipart, DispositionParameters) {
    // In the extended form the UTF-8'' prefix is dropped and the percent escapes are decoded:
    // %e2%82%ac becomes the three bytes of the euro sign.
    auto v = ParseHeaderValue("form-data; name=\"file\"; filename=\"a.txt\"; filename*=UTF-8''%e2%82%ac.txt");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->value, "form-data");
    // Param answers with a pointer that is null for an absent parameter, so the assertion has to
    // stop the test before the dereference.
    ASSERT_NE(v->Param("name"), nullptr);
    EXPECT_EQ(*v->Param("name"), "file");
    ASSERT_NE(v->Param("filename"), nullptr);
    EXPECT_EQ(*v->Param("filename"), "\xe2\x82\xac.txt");  // the extended form wins

    // Refused in turn: a parameter without a value, a quote left open, no value before the first
    // semicolon, and an unquoted value with a space in it.
    EXPECT_FALSE(ParseHeaderValue("form-data; name"));
    EXPECT_FALSE(ParseHeaderValue("form-data; name=\"x"));
    EXPECT_FALSE(ParseHeaderValue("; name=x"));
    EXPECT_FALSE(ParseHeaderValue("form-data; name=a b"));
}

TEST(Multipart, FindsTheFileField) {
    // Counts content bytes alone, without headers or delimiters. The ten digits and the letters a
    // to j make exactly 20 and pass; the X after them makes 21 and gives "too large".
    const std::size_t kLimit = 20;
    // Trouble met before a matching file field is reached reads as "missing", while "unreadable"
    // needs a field that was found but whose content has no delimiter after it. When content is
    // both over the limit and unclosed, the limit decides. A delimiter counts only as a whole line
    // start with nothing but blanks after it, so --XyZz and --XyZ- stay content.
    struct Case {
        std::string name;
        std::string content_type;
        std::string body;
        std::string want;
    } cases[] = {
        {"plain", std::string(kType), FilePart("file", "a.png", "hello") + std::string(kClose),
         "ok a.png [image/png] hello"},
        {"after value fields", std::string(kType),
         ValuePart("note", "x") + FilePart("other", "b.png", "no") + FilePart("file", "a.png", "yes") +
             std::string(kClose),
         "ok a.png [image/png] yes"},
        {"first of two", std::string(kType),
         FilePart("file", "1.png", "one") + FilePart("file", "2.png", "two") + std::string(kClose),
         "ok 1.png [image/png] one"},
        {"preamble and epilogue", std::string(kType),
         "preamble\r\n" + FilePart("file", "a", "x") + "--XyZ--\r\nepilogue", "ok a [image/png] x"},
        {"no part content type", std::string(kType), FilePart("file", "a", "x", "") + std::string(kClose), "ok a [] x"},
        {"empty content", std::string(kType), FilePart("file", "a", "") + std::string(kClose), "ok a [image/png] "},
        {"delimiter right after headers", std::string(kType),
         "--XyZ\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\n--XyZ--", "ok a [] "},
        {"lookalike delimiter in content", std::string(kType),
         FilePart("file", "a", "x\r\n--XyZz\r\n--XyZ-") + std::string(kClose),
         "ok a [image/png] x\r\n--XyZz\r\n--XyZ-"},
        {"transport padding", std::string(kType),
         "--XyZ \t\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\nx\r\n--XyZ--", "ok a [] x"},
        {"header names in any case, folded value", std::string(kType),
         "--XyZ\r\ncontent-DISPOSITION: form-data;\r\n name=\"file\"; filename=\"a.b\"\r\nCONTENT-TYPE: "
         "text/plain\r\n\r\n"
         "x\r\n--XyZ--",
         "ok a.b [text/plain] x"},
        {"exactly the limit", std::string(kType), FilePart("file", "a", "0123456789abcdefghij") + std::string(kClose),
         "ok a [image/png] 0123456789abcdefghij"},
        {"one byte over the limit", std::string(kType),
         FilePart("file", "a", "0123456789abcdefghijX") + std::string(kClose), "too large"},
        {"over the limit and never closed", std::string(kType), FilePart("file", "a", std::string(100, 'x')),
         "too large"},
        {"file content never closed", std::string(kType),
         "--XyZ\r\nContent-Disposition: form-data; name=file; filename=a\r\n\r\nabc", "unreadable"},
        {"no field named file", std::string(kType), FilePart("upload", "a", "x") + std::string(kClose), "missing"},
        {"file field without a file name", std::string(kType), ValuePart("file", "x") + std::string(kClose), "missing"},
        {"file field with an empty file name", std::string(kType), FilePart("file", "", "x") + std::string(kClose),
         "missing"},
        {"not form-data disposition", std::string(kType),
         "--XyZ\r\nContent-Disposition: attachment; name=file; filename=a\r\n\r\nx\r\n--XyZ--", "missing"},
        {"unparsable disposition", std::string(kType),
         "--XyZ\r\nContent-Disposition: form-data; name=\"file\r\n\r\nx\r\n--XyZ--", "missing"},
        {"not multipart", "application/json", FilePart("file", "a", "x") + std::string(kClose), "missing"},
        {"other boundary", "multipart/form-data; boundary=Other", FilePart("file", "a", "x") + std::string(kClose),
         "missing"},
        {"empty body", std::string(kType), "", "missing"},
        {"only the close", std::string(kType), std::string(kClose), "missing"},
        {"header line without colon", std::string(kType), "--XyZ\r\nContent-Disposition form-data\r\n\r\nx\r\n--XyZ--",
         "missing"},
        {"headers never end", std::string(kType), "--XyZ\r\nContent-Disposition: form-data; name=file", "missing"},
        {"earlier part never closed", std::string(kType), ValuePart("a", "x").substr(0, 50), "missing"},
        {"folded line first", std::string(kType), "--XyZ\r\n folded\r\n\r\nx\r\n--XyZ--", "missing"},
        {"delimiter glued to text", std::string(kType), "--XyZabc\r\n\r\nx\r\n--XyZ--", "missing"},
    };
    for (const auto& tc : cases) {
        // Describe copies the content while tc.body is still alive; the row's name tells which
        // case failed.
        EXPECT_EQ(Describe(FindFormFile(tc.content_type, tc.body, "file", kLimit)), tc.want) << tc.name;
    }
}

TEST(Multipart, ReaderWalksAllParts) {
    std::string body =
        ValuePart("a", "1") + FilePart("b", "x.txt", "22", "text/plain") + ValuePart("c", "") + std::string(kClose);
    Reader r(body, "XyZ");
    std::vector<std::string> seen;
    // NextPart has three outcomes: an error, which the assertion catches, an empty optional at the
    // close delimiter, which ends the loop, and a part.
    for (;;) {
        auto part = r.NextPart();
        ASSERT_TRUE(part);
        if (!*part) break;
        std::string entry = (*part)->name + "=" + std::string((*part)->filename.value_or("-"));
        // Leaving the content of "b" unread checks that NextPart finds the following delimiter by
        // itself, without a ReadContent call before it.
        if ((*part)->name != "b") {
            auto content = r.ReadContent();
            ASSERT_TRUE(content);
            KELVORA_GCC12_NO_RESTRICT_BEGIN
            entry += ":" + std::string(*content);
            KELVORA_GCC12_NO_RESTRICT_END
        }  // "b" is skipped unread
        seen.push_back(entry);
    }
    // The entry "c=-:" shows that empty content is read as an empty view and not as an error.
    EXPECT_EQ(seen, (std::vector<std::string>{"a=-:1", "b=x.txt", "c=-:"}));
    // Asking again after the end gives the end once more, so a caller need not remember having
    // seen it.
    auto after = r.NextPart();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
}

TEST(Multipart, ReaderRefusesOversizedHeadersAndLineBreaksInsideOne) {
    // The first header passes the size limit by its value alone. The next two hold a lone CR or
    // LF, which must not count as the end of a header line and so start a second header. The last
    // is 24 characters of text, and the explicit length 25 keeps the NUL after them, where a plain
    // literal would stop short of it.
    for (const std::string& header :
         {"X-Big: " + std::string(Reader::kMaxHeaderBytes + 1, 'a'),
          std::string("Content-Type: text/plain\rX-Injected: 1"),
          std::string("Content-Type: text/plain\nX-Injected: 1"), std::string("Content-Type: text/plain\0", 25)}) {
        std::string body = "--XyZ\r\n" + header + "\r\n\r\nx\r\n--XyZ--";
        Reader r(body, "XyZ");
        auto part = r.NextPart();
        // The message is cut to 40 characters because the first header is longer than the reader's
        // whole header limit.
        ASSERT_FALSE(part) << header.substr(0, 40);
        EXPECT_EQ(part.error(), ReadError::kMalformed);
    }
}

// Every prefix and many mutations of a valid form: no crash, and any content found lies inside the body.
TEST(Multipart, SurvivesDamagedInput) {
    // The file content ends in the first characters of a delimiter, so cuts and edits near it
    // easily produce almost-matches.
    const std::string valid =
        ValuePart("note", "x") + FilePart("file", "a.png", "content\r\n--Xy") + std::string(kClose);
    // An assertion that fails in here returns from the lambda alone, so the remaining bodies are
    // still checked.
    auto check = [](const std::string& body) {
        auto r = FindFormFile(kType, body, "file", 64);
        if (r) {
            ASSERT_GE(r->content.data(), body.data());
            ASSERT_LE(r->content.data() + r->content.size(), body.data() + body.size());
        }
        Reader reader(body, "XyZ");
        // The cap ends the loop even if damaged input made the reader hand out parts without
        // moving on.
        for (int i = 0; i < 100; ++i) {
            auto part = reader.NextPart();
            if (!part || !*part) break;
            // Parts 0, 4, 8 are read with a limit of 3 bytes, parts 2, 6, 10 without one, and odd
            // parts are skipped, so NextPart is called after a full read, a limited read and no
            // read.
            if (i % 2 == 0) {
                auto content = reader.ReadContent(i % 4 == 0 ? 3 : Reader::kNoLimit);
                if (content) {
                    ASSERT_GE(content->data(), body.data());
                    ASSERT_LE(content->data() + content->size(), body.data() + body.size());
                }
            }
        }
    };
    // Runs from the empty body up to and including the complete form.
    for (std::size_t n = 0; n <= valid.size(); ++n) check(valid.substr(0, n));

    // The fixed seed gives the same mutations on each run, so a failure can be repeated.
    std::mt19937 rng(12345);
    // Mostly characters that carry meaning in the format, so that edits tend to make or break
    // delimiters, headers and quotes.
    const std::string alphabet = "\r\n-XyZ:;=\" a";
    for (int round = 0; round < 5000; ++round) {
        std::string body = valid;
        int edits = 1 + static_cast<int>(rng() % 4);
        // An erase can empty the body, and the remainder by a size of zero below would be
        // undefined.
        for (int e = 0; e < edits && !body.empty(); ++e) {
            std::size_t at = rng() % body.size();
            switch (rng() % 3) {
                case 0:
                    body[at] = alphabet[rng() % alphabet.size()];
                    break;
                case 1:
                    // Takes out one to eight characters; erase stops at the end of the string when
                    // fewer are left.
                    body.erase(at, 1 + rng() % 8);
                    break;
                default:
                    body.insert(at, 1, alphabet[rng() % alphabet.size()]);
            }
        }
        check(body);
    }
}
