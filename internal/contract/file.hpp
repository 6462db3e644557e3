/*
 * Carries the results of avatar and document uploads and writes each as a small JSON object with
 * fixed keys.
 */
#pragma once

#include <string>

#include "internal/util/json.hpp"

namespace kelvora {

struct UploadAvatarResponse {
    std::string URL;

    json::value ToJson() const { return json::object{{"url", URL}}; }
};

struct UploadDocumentResponse {
    std::string URL;
    std::string Key;

    json::value ToJson() const { return json::object{{"url", URL}, {"key", Key}}; }
};

}  // namespace kelvora
