#include "internal/handler/api_docs_handler.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "internal/util/blocking.hpp"

namespace kelvora {

namespace {

// Both views point at string literals in the constants below, so they stay valid for the whole
// run.
struct File {
    std::string_view name;
    std::string_view content_type;
};

constexpr File kPage{"index.html", "text/html; charset=utf-8"};
constexpr File kDocument{"openapi.yaml", "application/yaml"};
constexpr File kViewer{"redoc.standalone.js", "text/javascript; charset=utf-8"};

// The page runs only the viewer served beside it and talks to nothing but this service. The viewer
// injects its styles at run time and searches in a worker made from a blob.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self'; connect-src 'self'; worker-src 'self' blob:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::optional<std::string> ReadWhole(const std::filesystem::path& path) {
    blocking::AssertMayBlock("a file read");
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return text;
}

void Serve(HttpContext& c, const File& file, std::string_view body) {
    c.SetStaticHeader("Content-Type", file.content_type);
    c.SetStaticHeader("X-Content-Type-Options", "nosniff");
    // A rebuilt tree replaces the files; browsers ask again rather than show an old document.
    c.SetStaticHeader("Cache-Control", "no-cache");
    if (&file == &kPage) {
        c.SetStaticHeader("Content-Security-Policy", kPagePolicy);
        c.SetStaticHeader("Referrer-Policy", "no-referrer");
    }
    c.WriteStatus(200);
    c.Write(body);
}

}  // namespace

// An executable at /opt/app/bin/server gives /opt/app/bin/docs. The folder itself is not checked
// here; Missing does that for its files.
std::optional<std::filesystem::path> ApiDocsHandlerImpl::InstalledDir() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.is_absolute()) return std::nullopt;
    return exe.parent_path() / "docs";
}

std::optional<std::filesystem::path> ApiDocsHandlerImpl::Load() {
    for (auto [file, into] : {std::pair{&kPage, &page_}, {&kDocument, &document_}, {&kViewer, &viewer_}}) {
        const std::filesystem::path path = dir_ / file->name;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return path;
        auto text = ReadWhole(path);
        if (!text) return path;
        *into = std::move(*text);
    }
    return std::nullopt;
}

void ApiDocsHandlerImpl::Page(HttpContext& c) { Serve(c, kPage, page_); }
void ApiDocsHandlerImpl::Document(HttpContext& c) { Serve(c, kDocument, document_); }
void ApiDocsHandlerImpl::Viewer(HttpContext& c) { Serve(c, kViewer, viewer_); }

}  // namespace kelvora
