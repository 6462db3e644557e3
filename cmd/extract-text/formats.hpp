#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace kelvora::extract {

struct Limits {
    long long max_pages = 500;                          // pages of a PDF or TIFF
    std::size_t max_text_bytes = 1024 * 1024;           // text kept; the rest is dropped
    std::size_t max_unpacked_bytes = 50 * 1024 * 1024;  // the file, and a part unpacked from a zip
    std::string languages = "eng+ind";                  // Tesseract's languages
};

struct Failure {
    std::string reason;
};

struct Extracted {
    std::string text;
    bool recognised = false;  // text recognition read some of it
};

// The text of a file. `type` (a media type) and `name` only help where the bytes do not tell.
std::expected<Extracted, Failure> ExtractText(std::string_view bytes, std::string_view type, std::string_view name,
                                              const Limits& limits);

}  // namespace kelvora::extract
