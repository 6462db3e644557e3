/*
 * Both upload routes follow one path: ReadUpload finds the caller and takes the file out of the
 * multipart body, the service gets the two together, and its result or failure becomes the
 * response. ReadUpload has already answered when it gives nullopt, so the routes then return
 * without writing. The routes differ in their size limit, the service call and the body of the 200
 * answer.
 */
#include "internal/handler/file_handler.hpp"

#include <optional>

#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"
#include "internal/util/multipart.hpp"

namespace kelvora {

namespace {

// The file handler's table: a refused file type is the caller's to fix; storage and profile failures are 500.
constexpr ErrorStatus kStatuses[] = {{ErrorKind::kValidation, 400}, {std::nullopt, 500}};

// The caller and the file of the request, or nullopt after answering the failure.
struct Upload {
    Uuid user_id;
    multipart::FormFile file;
};

// The caller is checked before the body is parsed, so a request without one gets 401 even when its
// file is also missing or too large.
std::optional<Upload> ReadUpload(HttpContext& c, std::size_t limit) {
    auto caller = CallerOf(c.Ctx());
    if (!caller) {
        WriteErrorText(c, 401, "Unauthorized");
        return std::nullopt;
    }
    const Uuid user_id = (*caller)->UserID;
    auto file = multipart::FindFormFile(c.HeaderOr("Content-Type"), c.Body(), "file", limit);
    if (!file) {
        // Only a file over the limit gets 413; an absent or unreadable one is 400.
        switch (file.error()) {
            case multipart::FormFileError::kMissing:
                WriteErrorText(c, 400, "file is required");
                break;
            case multipart::FormFileError::kUnreadable:
                WriteErrorText(c, 400, "failed to read file");
                break;
            case multipart::FormFileError::kTooLarge:
                WriteErrorText(c, 413, "file too large");
                break;
        }
        return std::nullopt;
    }
    return Upload{user_id, std::move(*file)};
}

}  // namespace

void FileHandlerImpl::UploadProfileAvatar(HttpContext& c) {
    auto upload = ReadUpload(c, kAvatarLimit);
    if (!upload) return;
    // A reference into upload, which therefore has to stay alive until the service call returns.
    const auto& f = upload->file;
    auto url = service_.UploadProfileAvatar(c.Ctx(), upload->user_id, f.filename, f.content, f.content_type);
    if (!url) {
        WriteFailure(c, url.error(), kStatuses);
        return;
    }
    WriteResponse(c, SuccessEnvelope(UploadAvatarResponse{std::move(*url)}.ToJson()), 200);
}

void FileHandlerImpl::UploadDocument(HttpContext& c) {
    auto upload = ReadUpload(c, kDocumentLimit);
    if (!upload) return;
    const auto& f = upload->file;
    auto stored = service_.UploadDocument(c.Ctx(), upload->user_id, f.filename, f.content, f.content_type);
    if (!stored) {
        WriteFailure(c, stored.error(), kStatuses);
        return;
    }
    WriteResponse(c, SuccessEnvelope(stored->ToJson()), 200);
}

}  // namespace kelvora
