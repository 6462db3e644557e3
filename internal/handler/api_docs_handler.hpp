#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/http/http_context.hpp"

namespace kelvora {

// The API reference page for front-end developers (GET /docs) with what it loads: the API document and
// the viewer. Each route serves one fixed file, read at start; no part of a request names a file.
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
    // Reads the three files into memory, once, before serving: a request never reads a file (that would
    // block its socket thread). The first file that cannot be read, nullopt when all were.
    std::optional<std::filesystem::path> Load();

    void Page(HttpContext& c) override;
    void Document(HttpContext& c) override;
    void Viewer(HttpContext& c) override;

private:
    std::filesystem::path dir_;
    std::string page_, document_, viewer_;
};

}  // namespace kelvora
