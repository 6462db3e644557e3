#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config/s3.hpp"
#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// What the upload service needs from the object storage.
class FileStorage {
public:
    virtual ~FileStorage() = default;
    // Makes sure the bucket exists, creating it when it cannot be found.
    virtual Status EnsureBucket(const Context& ctx, std::string_view bucket) = 0;
    // Stores the bytes publicly readable under the key; returns the object's public URL.
    virtual Result<std::string> Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view content, std::string_view content_type) = 0;
};

// What the extraction jobs need from the object storage.
class FileSource {
public:
    virtual ~FileSource() = default;
    // The object's bytes; kTooLarge when it holds more than max_bytes, kNotFound when there is none.
    virtual Result<std::string> Download(const Context& ctx, std::string_view bucket, std::string_view key,
                                         std::size_t max_bytes) const = 0;
};

// Bounds of every storage call.
struct StorageTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{60'000};
};

// S3-compatible storage over SigV4-signed HTTP (region us-east-1, path-style, static keys). Holds no mutable
// state: one client serves all requests at once.
class S3FileClientImpl final : public FileStorage, public FileSource {
public:
    struct Settings {
        std::string endpoint;  // scheme://host[:port][/path], no trailing '/'
        std::string access_key_id;
        std::string access_key_secret;
        std::string host_url;
        StorageTimeouts timeouts;
    };

    explicit S3FileClientImpl(Settings settings) : settings_(std::move(settings)) {}

    Status EnsureBucket(const Context& ctx, std::string_view bucket) override;
    Result<std::string> Upload(const Context& ctx, std::string_view bucket, std::string_view key,
                               std::string_view content, std::string_view content_type) override;
    Result<std::string> Download(const Context& ctx, std::string_view bucket, std::string_view key,
                                 std::size_t max_bytes) const override;
    // host_url, the bucket, "/" and the key, glued as they are; empty for an empty key.
    std::string GetPublicURL(std::string_view bucket, std::string_view key) const;

private:
    struct Reply {
        long status = 0;
        std::string body;
    };
    // At most max_body bytes of the answer's body are kept; a longer body ends the transfer (kTooLarge)
    // when fail_over is set.
    Result<Reply> Send(const Context& ctx, std::string_view method, const std::string& path, std::string_view payload,
                       const std::vector<std::string>& headers, std::size_t max_body = 64 * 1024,
                       bool fail_over = false) const;
    static Error ReplyError(const Reply& reply);

    Settings settings_;
};

// The public URL of an object: "%s%s/%s" of host_url, bucket and key; empty for an empty key.
std::string PublicObjectURL(std::string_view host_url, std::string_view bucket, std::string_view key);

// Builds the client, or explains why it cannot be set up (the error never holds the keys or the endpoint).
Result<std::unique_ptr<S3FileClientImpl>> CreateFileClient(const FileConfig& config, StorageTimeouts timeouts = {});

// CreateFileClient; on failure writes "Failed to create AWS session: <error>" to standard output and
// returns null, and start-up goes on without storage.
std::unique_ptr<S3FileClientImpl> NewFileClient(const FileConfig& config);

}  // namespace kelvora
