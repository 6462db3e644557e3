/*
 * Checks how FileHandlerImpl turns an uploaded form into a call on the file service, and the
 * outcome into a JSON answer. Form builds a multipart body with one file part, Call wraps it in a
 * request and picks the upload route, and FakeFileService notes what reaches it. The table
 * compares status, body and number of service calls, so a request that the handler must turn down
 * shows up as zero calls. The second test sends bytes that are easy to cut short.
 */
#include "internal/handler/file_handler.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/http/http_context_info.hpp"

using namespace kelvora;

namespace {

// Both methods note their arguments before they look at error, so a failing call is still counted.
// The fixed URLs and key let the table compare whole JSON bodies.
class FakeFileService final : public FileService {
public:
    int calls = 0;
    std::string filename, content, content_type;
    Uuid user{};
    std::optional<Error> error;

    Result<std::string> UploadProfileAvatar(const Context&, const Uuid& id, std::string_view f, std::string_view c,
                                            std::string_view t) override {
        Record(id, f, c, t);
        if (error) return Fail(*error);
        return std::string("http://files.example/profile/profile/k.png");
    }
    Result<UploadDocumentResponse> UploadDocument(const Context&, const Uuid& id, std::string_view f,
                                                  std::string_view c, std::string_view t) override {
        Record(id, f, c, t);
        if (error) return Fail(*error);
        return UploadDocumentResponse{"http://files.example/documents/documents/k", "documents/k"};
    }

private:
    // Copies the views into strings, because the request built in Call is gone by the time a test
    // reads these fields.
    void Record(const Uuid& id, std::string_view f, std::string_view c, std::string_view t) {
        ++calls;
        user = id;
        filename = f;
        content = c;
        content_type = t;
    }
};

// The text around content uses boundary B, so the request must name the same boundary. What
// follows content is nine bytes: a line break, the five characters of the closing delimiter and
// another line break.
std::string Form(std::string_view content, std::string_view type = "image/png") {
    return "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\nContent-Type: " +
           std::string(type) + "\r\n\r\n" + std::string(content) + "\r\n--B--\r\n";
}

struct Answer {
    int status;
    std::string body;
};

enum class Route { kAvatar, kDocument };

Answer Call(FileHandler& h, Route route, const std::optional<Uuid>& user, std::string content_type, std::string body) {
    // The request gets the text together with a shared pointer to the string that holds it, which
    // keeps the bytes alive while the request moves into the context.
    auto storage = std::make_shared<std::string>(std::move(body));
    HttpRequest request{.method = "POST",
                        .path = "/",
                        .raw_path = "/",
                        .headers = {{"Content-Type", std::move(content_type)}},
                        .body = *storage,
                        .owner = storage};
    // No user gives a context without a caller, whereas kNilUuid gives a caller whose id is nil;
    // the table wants 401 for both.
    HttpContext c(std::move(request), user ? WithCaller(Context(), Caller{.UserID = *user}) : Context());
    route == Route::kAvatar ? h.UploadProfileAvatar(c) : h.UploadDocument(c);
    return {c.StatusCode(), c.Response().body};
}

}  // namespace

TEST(FileHandler, AnswersEachOutcome) {
    const Uuid user = NewUuid();
    const std::string form_type = "multipart/form-data; boundary=B";
    struct Case {
        std::string name;
        Route route;
        std::optional<Uuid> user;
        // The incomplete file case cuts the last nine bytes off the form, which leaves the content
        // without a closing delimiter. The limits apply to the file's content alone: a form around
        // kAvatarLimit bytes is longer than that and still gives 200.
        std::string content_type, body;
        std::optional<Error> service_error;
        int status;
        std::string body_want;
        int calls;
    } cases[] = {
        {"avatar", Route::kAvatar, user, form_type, Form("png"), std::nullopt, 200,
         R"({"success":true,"data":{"url":"http://files.example/profile/profile/k.png"},"errors":null})", 1},
        {"document", Route::kDocument, user, form_type, Form("pdf"), std::nullopt, 200,
         R"({"success":true,"data":{"url":"http://files.example/documents/documents/k","key":"documents/k"},"errors":null})",
         1},
        // The caller is checked before the form is looked at.
        {"no caller", Route::kAvatar, std::nullopt, "text/plain", "junk", std::nullopt, 401,
         R"({"error":"Unauthorized","message":"","code":401})", 0},
        {"nil caller", Route::kDocument, kNilUuid, form_type, Form("x"), std::nullopt, 401,
         R"({"error":"Unauthorized","message":"","code":401})", 0},
        {"not a form", Route::kAvatar, user, "application/json", "{}", std::nullopt, 400,
         R"({"error":"file is required","message":"","code":400})", 0},
        {"incomplete file", Route::kDocument, user, form_type, Form("abc").substr(0, Form("abc").size() - 9),
         std::nullopt, 400, R"({"error":"failed to read file","message":"","code":400})", 0},
        {"service failure", Route::kAvatar, user, form_type, Form("x"), Error::Internal("NoSuchBucket: gone"), 500,
         R"({"error":"NoSuchBucket: gone","message":"","code":500})", 1},
        {"avatar at the limit", Route::kAvatar, user, form_type, Form(std::string(kAvatarLimit, 'a')), std::nullopt,
         200, "", 1},
        {"avatar over the limit", Route::kAvatar, user, form_type, Form(std::string(kAvatarLimit + 1, 'a')),
         std::nullopt, 413, R"({"error":"file too large","message":"","code":413})", 0},
        {"document at the limit", Route::kDocument, user, form_type, Form(std::string(kDocumentLimit, 'a')),
         std::nullopt, 200, "", 1},
        {"document over the limit", Route::kDocument, user, form_type, Form(std::string(kDocumentLimit + 1, 'a')),
         std::nullopt, 413, R"({"error":"file too large","message":"","code":413})", 0},
    };
    for (const auto& tc : cases) {
        FakeFileService service;
        service.error = tc.service_error;
        FileHandlerImpl handler(service);
        Answer got = Call(handler, tc.route, tc.user, tc.content_type, tc.body);
        EXPECT_EQ(got.status, tc.status) << tc.name;
        if (!tc.body_want.empty()) {
            EXPECT_EQ(got.body, tc.body_want) << tc.name;
        }
        EXPECT_EQ(service.calls, tc.calls) << tc.name;
        // Document cases expect image/png too, because the whole table uses Form's default type
        // and the handler passes on the part's type as given.
        if (tc.calls == 1) {
            EXPECT_EQ(service.user, user) << tc.name;
            EXPECT_EQ(service.filename, "a.png") << tc.name;
            EXPECT_EQ(service.content_type, "image/png") << tc.name;
        }
    }
}

TEST(FileHandler, PassesTheBytesUnchanged) {
    FakeFileService service;
    FileHandlerImpl handler(service);
    // The length 11 is needed because the text begins with a zero byte, where a plain C string
    // would end. In the middle, a line break and --B look like the delimiter, but a single dash
    // follows instead of two dashes or a line break, so the parser must read on.
    std::string binary("\x00\xff\r\n--B-\r\n\x01", 11);
    Answer got = Call(handler, Route::kDocument, NewUuid(), "multipart/form-data; boundary=B",
                      Form(binary, "application/x-thing"));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(service.content, binary);
    EXPECT_EQ(service.content_type, "application/x-thing");
}
