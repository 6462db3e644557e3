// The text of one untrusted file: bytes on standard input, UTF-8 text on standard output.
//
// The service starts this program once per file with resource limits already set, so that a hostile or
// broken file ends its own run and nothing else. Exit status 0: standard output is the text; 4: the same,
// read at least in part by text recognition; 3: standard output is the reason the file could not be read.
// Anything else is a crash the caller reports.
//
// Usage: extract-text --type=MIME --name=FILE_NAME --max-pages=N --max-text-bytes=N
//                     --max-unpacked-bytes=N --languages=eng+ind

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "cmd/extract-text/formats.hpp"

namespace {

using kelvora::extract::Limits;

constexpr int kExitFailed = 3;
constexpr int kExitRecognised = 4;

std::string_view Option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg.size() > name.size() + 3 && arg.starts_with("--") && arg.substr(2, name.size()) == name &&
            arg[2 + name.size()] == '=')
            return arg.substr(3 + name.size());
    }
    return {};
}

long long Number(std::string_view text, long long fallback) {
    if (text.empty()) return fallback;
    char* end = nullptr;
    const std::string copy(text);
    const long long n = std::strtoll(copy.c_str(), &end, 10);
    return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

bool WriteAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ReadInput(std::string& out, std::size_t max_bytes) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) return false;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > max_bytes) return false;
    }
}

int Fail(std::string_view reason) {
    WriteAll(reason);
    return kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
    Limits limits;
    limits.max_pages = Number(Option(argc, argv, "max-pages"), limits.max_pages);
    limits.max_text_bytes = static_cast<std::size_t>(
        Number(Option(argc, argv, "max-text-bytes"), static_cast<long long>(limits.max_text_bytes)));
    limits.max_unpacked_bytes = static_cast<std::size_t>(
        Number(Option(argc, argv, "max-unpacked-bytes"), static_cast<long long>(limits.max_unpacked_bytes)));
    if (auto languages = Option(argc, argv, "languages"); !languages.empty()) limits.languages = languages;
    const std::string_view type = Option(argc, argv, "type");
    const std::string_view name = Option(argc, argv, "name");

    try {
        std::string input;
        if (!ReadInput(input, limits.max_unpacked_bytes)) return Fail("file too large");
        auto text = kelvora::extract::ExtractText(input, type, name, limits);
        if (!text) return Fail(text.error().reason);
        if (!WriteAll(text->text)) return kExitFailed;
        return text->recognised ? kExitRecognised : 0;
    } catch (const std::bad_alloc&) {
        return Fail("memory limit exceeded");
    } catch (const std::exception& e) {
        return Fail(std::string("unreadable file: ") + e.what());
    }
}
