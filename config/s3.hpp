#pragma once

#include <string>

namespace kelvora {

// What the object storage client reads from its configuration.
class FileConfig {
public:
    virtual ~FileConfig();
    virtual const std::string& GetAccessKeyID() const = 0;
    virtual const std::string& GetAccessKeySecret() const = 0;
    virtual const std::string& GetEndpoint() const = 0;
    virtual const std::string& GetHostURL() const = 0;
};

// Section "s3". The keys are secrets: nothing may print this record.
struct S3Config final : FileConfig {
    std::string access_key_id;      // access_key_id
    std::string access_key_secret;  // access_key_secret
    std::string endpoint;           // endpoint
    std::string bucket_name;        // bucket_name (not consulted: bucket names are fixed)
    std::string photo_folder;       // photo_folder (not consulted)
    std::string log_level;          // log_level (not consulted)
    std::string host_url;           // host_url: prefix of public object URLs

    const std::string& GetAccessKeyID() const override { return access_key_id; }
    const std::string& GetAccessKeySecret() const override { return access_key_secret; }
    const std::string& GetEndpoint() const override { return endpoint; }
    const std::string& GetHostURL() const override { return host_url; }
    const std::string& GetBucketName() const { return bucket_name; }
    const std::string& GetPhotoFolder() const { return photo_folder; }
};

}  // namespace kelvora
