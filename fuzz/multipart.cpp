// Uploads: the first line is the Content-Type header, the rest the body.

#include "internal/util/multipart.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace kelvora;

namespace {

// A content must be a view into the body, no longer than the limit it was read with.
void CheckContent(std::string_view body, std::string_view content, std::size_t limit) {
    if (content.size() > limit) std::abort();
    if (content.empty()) return;
    if (content.data() < body.data() || content.data() + content.size() > body.data() + body.size()) std::abort();
}

void ReadAll(std::string_view body, const std::string& boundary, std::size_t limit) {
    multipart::Reader reader(body, boundary);
    // Each part consumes at least its delimiter, so the body bounds the number of parts.
    for (std::size_t parts = 0; parts <= body.size(); ++parts) {
        auto part = reader.NextPart();
        if (!part || !*part) return;
        if ((**part).name.size() > body.size()) std::abort();
        if (parts % 2 == 0) {
            auto content = reader.ReadContent(limit);
            if (!content) return;
            CheckContent(body, *content, limit);
        }
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t eol = input.find('\n');
    const std::string_view content_type = input.substr(0, eol);
    const std::string_view body = eol == std::string_view::npos ? std::string_view{} : input.substr(eol + 1);

    (void)multipart::ParseHeaderValue(content_type);
    if (auto boundary = multipart::FormDataBoundary(content_type)) {
        ReadAll(body, *boundary, multipart::Reader::kNoLimit);
        ReadAll(body, *boundary, 8);
    }
    for (std::size_t limit : {multipart::Reader::kNoLimit, std::size_t{8}}) {
        auto file = multipart::FindFormFile(content_type, body, "file", limit);
        if (file) CheckContent(body, file->content, limit);
    }
    return 0;
}
