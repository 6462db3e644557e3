#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/appcontext/context.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// What one file gave: its text, or why it has none.
struct Extraction {
    bool ok = false;
    std::string text;         // ok: the text, clean UTF-8 within the limit
    std::string reason;       // !ok: why the file could not be read
    bool recognised = false;  // ok: text recognition read at least part of it
};

// Reads the text of untrusted files.
class TextExtractor {
public:
    virtual ~TextExtractor() = default;
    // The text of `bytes`. A file that cannot be read is a value (ok false); an error means the extraction
    // itself could not run (worth another attempt) or ctx was cancelled.
    virtual Result<Extraction> Extract(const Context& ctx, std::string_view bytes, std::string_view type,
                                       std::string_view name) const = 0;
};

// Runs the extract-text helper in a child process per file: the file on its standard input, the text on
// its standard output, and nothing else of this process reachable from it (no other descriptor, CPU time,
// address space and file size limited, killed when its wall-clock time is up). Blocks the calling thread.
class TextExtractorImpl final : public TextExtractor {
public:
    struct Settings {
        std::string helper;  // path of the extract-text program
        std::size_t max_file_bytes = 50u << 20;
        int max_pages = 500;
        std::size_t max_text_bytes = 1u << 20;
        std::chrono::seconds time_limit{120};
        std::size_t max_memory_bytes = 1024u << 20;
        std::string ocr_languages = "eng+ind";
    };

    explicit TextExtractorImpl(Settings settings) : settings_(std::move(settings)) {}

    Result<Extraction> Extract(const Context& ctx, std::string_view bytes, std::string_view type,
                               std::string_view name) const override;

    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
};

// The extract-text program beside the running executable.
std::string DefaultTextExtractorPath();

}  // namespace kelvora
