#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/http/http_context.hpp"

namespace kelvora {

// The API reference page for front-end developers (GET /docs) with what it loads: the API document and
// the viewer. Each route serves one fixed file; no part of a request names a file.
class ApiDocsHandler {
public:
    virtual ~ApiDocsHandler() = default;
    virtual void Page(HttpContext& c) = 0;
    virtual void Document(HttpContext& c) = 0;
    virtual void Viewer(HttpContext& c) = 0;
};

class ApiDocsHandlerImpl final : public ApiDocsHandler {
public:
    // `dir` holds the files the build installs there (tools/apidocs/install).
    explicit ApiDocsHandlerImpl(std::filesystem::path dir) : dir_(std::move(dir)) {}

    // The folder "docs" beside the running executable; nullopt when the executable's path is unknown.
    static std::optional<std::filesystem::path> InstalledDir();
    // The first file that cannot be read, nullopt when all can.
    std::optional<std::filesystem::path> Missing() const;

    void Page(HttpContext& c) override;
    void Document(HttpContext& c) override;
    void Viewer(HttpContext& c) override;

private:
    std::filesystem::path dir_;
};

}  // namespace kelvora
