#pragma once

#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/client/s3_file_client.hpp"
#include "internal/contract/file.hpp"
#include "internal/processor/user_processor.hpp"
#include "internal/util/error.hpp"
#include "internal/util/time.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// Avatars at most 10 MiB, documents at most 20 MiB.
inline constexpr std::size_t kAvatarLimit = 10u << 20;
inline constexpr std::size_t kDocumentLimit = 20u << 20;
// The refusal of an avatar that is not a PNG, JPEG, GIF or WebP picture (a validation error).
inline constexpr std::string_view kInvalidFileType = "invalid file type";

class FileService {
public:
    virtual ~FileService() = default;
    // Stores the picture and makes it the user's avatar; returns its public URL.
    virtual Result<std::string> UploadProfileAvatar(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                                    std::string_view content, std::string_view content_type) = 0;
    virtual Result<UploadDocumentResponse> UploadDocument(const Context& ctx, const Uuid& user_id,
                                                          std::string_view filename, std::string_view content,
                                                          std::string_view content_type) = 0;
};

// The extension of a client's file name as it may appear in a key: after the last '.' of the last path
// segment, lower-cased, kept only when it is 1 to 16 ASCII letters or digits.
std::string FileExtension(std::string_view filename);

// prefix/user id/YYYY/MM/DD (UTC)/object id[.ext]
std::string BuildObjectKey(std::string_view prefix, std::string_view ext, const Uuid& user_id, Time now,
                           const Uuid& object_id);

class FileServiceImpl final : public FileService {
public:
    // `storage` is null when no storage client could be built: every upload then fails.
    FileServiceImpl(FileStorage* storage, UserProcessor& users, std::string profile_bucket, std::string doc_bucket)
        : storage_(storage),
          users_(users),
          profile_bucket_(std::move(profile_bucket)),
          doc_bucket_(std::move(doc_bucket)) {}

    Result<std::string> UploadProfileAvatar(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                            std::string_view content, std::string_view content_type) override;
    Result<UploadDocumentResponse> UploadDocument(const Context& ctx, const Uuid& user_id, std::string_view filename,
                                                  std::string_view content, std::string_view content_type) override;

private:
    // Ensures the bucket and stores the object under a new key with the prefix; returns URL and key.
    Result<UploadDocumentResponse> Store(const Context& ctx, const std::string& bucket, std::string_view prefix,
                                         const Uuid& user_id, std::string_view filename, std::string_view content,
                                         std::string_view content_type);

    FileStorage* storage_;
    UserProcessor& users_;
    std::string profile_bucket_;
    std::string doc_bucket_;
};

}  // namespace kelvora
