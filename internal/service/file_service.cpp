/*
 * Stores uploaded files under generated object keys and, for avatars, records the resulting URL on
 * the user's profile. Both uploads meet in Store, which makes sure of the bucket, builds the key
 * and uploads the content, in that order. The avatar path adds a type check before Store and a
 * profile update after it. A failure at one step ends the call, so later steps do not run.
 */
#include "internal/service/file_service.hpp"

#include <fmt/format.h>

#include <chrono>

#include "internal/util/ascii.hpp"
#include "internal/util/content_type.hpp"

namespace kelvora {

namespace {

constexpr std::size_t kMaxExtension = 16;
constexpr std::string_view kProfilePrefix = "profile";
constexpr std::string_view kDocumentPrefix = "documents";

}  // namespace

std::string FileExtension(std::string_view filename) {
    // Directory names may hold dots too: "docs.v2/report" has no extension.
    if (auto slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
    auto dot = filename.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string_view ext = filename.substr(dot + 1);
    // The extension goes into an object key and a public URL: plain letters and digits only.
    if (ext.empty() || ext.size() > kMaxExtension) return {};
    // Lower-casing first lets the loop test a to z alone: "Report.PDF" gives "pdf", while "a.p-f"
    // gives nothing, as one bad character rejects the whole extension.
    std::string out = AsciiLowerCopy(ext);
    for (char c : out) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
    }
    return out;
}

std::string BuildObjectKey(std::string_view prefix, std::string_view ext, const Uuid& user_id, Time now,
                           const Uuid& object_id) {
    // sys_time counts UTC, so the date does not depend on the process's zone.
    std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(now)};
    // Month 3 and day 5 become 03 and 05, so one user's keys under a prefix sort by date as plain
    // text.
    std::string key =
        fmt::format("{}/{}/{:04d}/{:02d}/{:02d}/{}", prefix, UuidText(user_id), static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), UuidText(object_id));
    if (!ext.empty()) {
        key.push_back('.');
        key.append(ext);
    }
    return key;
}

Result<UploadDocumentResponse> FileServiceImpl::Store(const Context& ctx, const std::string& bucket,
                                                      std::string_view prefix, const Uuid& user_id,
                                                      std::string_view filename, std::string_view content,
                                                      std::string_view content_type) {
    if (storage_ == nullptr) return Fail(Error::Unavailable("file storage is not available"));
    if (Status ready = storage_->EnsureBucket(ctx, bucket); !ready) return Fail(ready.error());
    // A fresh object id makes a new key for the upload, so sending the same file name again does
    // not replace the first object; of the client's name only the extension is used.
    std::string key = BuildObjectKey(prefix, FileExtension(filename), user_id, Now(), NewUuid());
    auto url = storage_->Upload(ctx, bucket, key, content, content_type);
    if (!url) return Fail(url.error());
    return UploadDocumentResponse{std::move(*url), std::move(key)};
}

Result<std::string> FileServiceImpl::UploadProfileAvatar(const Context& ctx, const Uuid& user_id,
                                                         std::string_view filename, std::string_view content,
                                                         std::string_view content_type) {
    // An avatar is shown inline wherever the profile appears: only pictures that cannot carry script.
    if (!IsPassiveImageType(content_type)) return Fail(Error::Validation(std::string(kInvalidFileType), ""));
    // Storing comes before the profile update because the URL is known only once the upload has
    // succeeded.
    auto stored = Store(ctx, profile_bucket_, kProfilePrefix, user_id, filename, content, content_type);
    if (!stored) return Fail(stored.error());
    UpdateUserProfileRequest update;
    update.AvatarURL = stored->URL;
    // The object stays in storage when this fails.
    if (auto profile = users_.UpdateUserProfile(ctx, user_id, update); !profile) return Fail(profile.error());
    // The move is spelled out because a member of a local would otherwise be copied on return.
    return std::move(stored->URL);
}

Result<UploadDocumentResponse> FileServiceImpl::UploadDocument(const Context& ctx, const Uuid& user_id,
                                                               std::string_view filename, std::string_view content,
                                                               std::string_view content_type) {
    // No profile is touched here; the caller gets both the URL and the key.
    return Store(ctx, doc_bucket_, kDocumentPrefix, user_id, filename, content, content_type);
}

}  // namespace kelvora
