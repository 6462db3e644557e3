/*
 * Turns the bytes of a file into plain text, with text recognition for pictures and scanned pages.
 * ExtractText picks the reader, going by the opening bytes before the declared type and name: PDF
 * and images first, then zipped office files, HTML and plain text. The readers gather into a Text,
 * which holds the byte limit; reaching it ends the gathering without an error. Pdf and Image share
 * the Recognizer and report whether it was used, while the other readers return bare text.
 * Failures travel up as a Failure with its reason.
 */
#include "cmd/extract-text/formats.hpp"

#include <leptonica/allheaders.h>
#include <libxml/HTMLparser.h>
#include <libxml/xmlreader.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <tesseract/baseapi.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "internal/util/plain_text.hpp"

namespace kelvora::extract {

namespace {

// Pages are rendered for recognition at this resolution, lower for a page too large for kMaxPixels.
constexpr double kRenderDpi = 300.0;
// An image or rendered page holds at most this many pixels (an A4 page at 600 dpi is 35 million).
constexpr long long kMaxPixels = 60'000'000;

using Outcome = std::expected<std::string, Failure>;
using Whole = std::expected<Extracted, Failure>;

std::unexpected<Failure> Fail(std::string reason) { return std::unexpected(Failure{std::move(reason)}); }

// The text gathered so far, clean and bounded.
class Text {
public:
    explicit Text(std::size_t max_bytes) : max_(max_bytes) {}

    // The first refusal by AppendPlainText sets full_ for good, so later pieces are dropped even
    // if they are short, and no text follows a gap.
    void Append(std::string_view bytes) {
        if (!full_ && !AppendPlainText(text_, bytes, max_)) full_ = true;
    }
    // Adds nothing to an empty text or after a newline, so nested blocks that break one after
    // another leave no blank lines.
    void Break() {
        if (!text_.empty() && text_.back() != '\n') Append("\n");
    }
    bool Full() const { return full_; }
    std::string Take() && { return std::move(text_); }

private:
    std::size_t max_;
    std::string text_;
    bool full_ = false;
};

bool StartsWith(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

bool EndsWithIgnoreCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    // Just the text's side is lower-cased, so the suffix must be given in lower case.
    return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// ---- recognition ----

class Recognizer {
public:
    // Loading the language data waits for the first Read and is then kept, so the later pages of a
    // file do not pay for it again.
    explicit Recognizer(const std::string& languages) : languages_(languages) {}
    ~Recognizer() {
        if (ready_) api_.End();
    }
    Recognizer(const Recognizer&) = delete;
    Recognizer& operator=(const Recognizer&) = delete;

    // The text of a grey or colour image; dpi is the image's resolution (0 unknown).
    Outcome Read(Pix* pix, int dpi) {
        // ready_ is set after Init succeeds, so a failed load is tried again on the next call.
        if (!ready_) {
            if (api_.Init(nullptr, languages_.c_str(), tesseract::OEM_DEFAULT) != 0)
                return Fail("OCR languages not available: " + languages_);
            api_.SetPageSegMode(tesseract::PSM_AUTO);
            ready_ = true;
        }
        api_.SetImage(pix);
        // Must follow SetImage, as the resolution applies to the image already set. An unknown 0
        // becomes 300.
        api_.SetSourceResolution(dpi > 0 ? dpi : static_cast<int>(kRenderDpi));
        std::unique_ptr<char[]> text(api_.GetUTF8Text());
        api_.Clear();
        if (!text) return Fail("text recognition failed");
        return std::string(text.get());
    }

private:
    std::string languages_;
    tesseract::TessBaseAPI api_;
    bool ready_ = false;
};

struct PixFree {
    void operator()(Pix* p) const { pixDestroy(&p); }
};
using PixPtr = std::unique_ptr<Pix, PixFree>;

// ---- PDF ----

void Quiet(const std::string&, void*) {}

// Works page by page: a text layer is taken as it is, and a page without one is rendered and
// recognised, so a file mixing both keeps its order. A page that cannot be opened or rendered is
// skipped, but a recognition error fails the whole file.
Whole Pdf(std::string_view bytes, const Limits& limits) {
    // A file cut short has no end marker in its last kilobyte; reading what is left would pass off part of
    // a document as the whole.
    const std::string_view tail = bytes.substr(bytes.size() > 1024 ? bytes.size() - 1024 : 0);
    if (tail.find("%%EOF") == std::string_view::npos) return Fail("truncated PDF");
    poppler::set_debug_error_function(Quiet, nullptr);
    // Poppler reads from the caller's buffer without copying it, so doc must not outlive bytes.
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return Fail("unreadable PDF");
    if (doc->is_locked()) return Fail("encrypted PDF");
    const int pages = doc->pages();
    if (pages <= 0) return Fail("PDF without pages");
    if (pages > limits.max_pages)
        return Fail("too many pages: " + std::to_string(pages) + ", at most " + std::to_string(limits.max_pages));
    Text text(limits.max_text_bytes);
    std::unique_ptr<Recognizer> ocr;
    for (int i = 0; i < pages && !text.Full(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const std::vector<char> layer = page->text().to_utf8();
        const std::string_view own(layer.data(), layer.size());
        // A layer holding nothing but blanks, line breaks and form feeds counts as absent.
        if (own.find_first_not_of(" \t\r\n\f") != std::string_view::npos) {
            text.Append(own);
            text.Break();
            continue;
        }
        // No text layer: a scan. Render it in grey and recognise it.
        const poppler::rectf box = page->page_rect(poppler::media_box);
        // Box sides are in points, 72 to the inch, and the floor of 1.0 keeps the divisor below
        // above zero. A page of 7200 by 7200 points is 10000 square inches, so dpi is the square
        // root of 60000000 / 10000, about 77; an A4 page stays at 300.
        const double inches = std::max(box.width(), 1.0) * std::max(box.height(), 1.0) / (72.0 * 72.0);
        const double dpi = std::min(kRenderDpi, std::sqrt(static_cast<double>(kMaxPixels) / inches));
        if (dpi < 1.0) continue;
        poppler::page_renderer renderer;
        renderer.set_image_format(poppler::image::format_gray8);
        poppler::image image = renderer.render_page(page.get(), dpi, dpi);
        if (!image.is_valid()) continue;
        PixPtr pix(pixCreate(image.width(), image.height(), 8));
        if (!pix) return Fail("page too large to render");
        const char* data = image.const_data();
        for (int y = 0; y < image.height(); ++y) {
            l_uint32* line = pixGetData(pix.get()) + static_cast<std::ptrdiff_t>(y) * pixGetWpl(pix.get());
            const auto* row =
                reinterpret_cast<const unsigned char*>(data + static_cast<std::ptrdiff_t>(y) * image.bytes_per_row());
            // Leptonica keeps pixels in 32-bit words, so a byte's place depends on the machine's
            // byte order. SET_DATA_BYTE allows for that; a memcpy of the row would shuffle pixels
            // on a little-endian machine.
            for (int x = 0; x < image.width(); ++x) SET_DATA_BYTE(line, x, row[x]);
        }
        // Created at the first scanned page, so a PDF with text layers throughout loads no
        // language data. The pointer also serves as the flag returned at the end.
        if (!ocr) ocr = std::make_unique<Recognizer>(limits.languages);
        auto read = ocr->Read(pix.get(), static_cast<int>(dpi));
        if (!read) return std::unexpected(read.error());
        text.Append(*read);
        text.Break();
    }
    return Extracted{std::move(text).Take(), ocr != nullptr};
}

// ---- images ----

bool IsTiff(std::string_view bytes) {
    // The length is spelled out because both signatures contain a NUL, where a plain literal would
    // be cut short.
    return StartsWith(bytes, std::string_view("II*\0", 4)) || StartsWith(bytes, std::string_view("MM\0*", 4));
}

bool IsImage(std::string_view bytes) {
    return StartsWith(bytes, "\x89PNG\r\n\x1a\n") || StartsWith(bytes, "\xFF\xD8\xFF") || IsTiff(bytes);
}

// The sides come in as long long so that their product cannot overflow. 10000 by 6000 is exactly
// the limit and passes, 10000 by 6001 is refused. Success carries an empty string, which callers
// ignore.
Outcome CheckedSize(long long width, long long height) {
    if (width <= 0 || height <= 0) return Fail("unreadable image");
    if (width * height > kMaxPixels)
        return Fail("image too large: " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
    return std::string();
}

Whole Image(std::string_view bytes, const Limits& limits) {
    const auto* data = reinterpret_cast<const l_uint8*>(bytes.data());
    l_int32 format = 0, width = 0, height = 0, bps = 0, spp = 0, colormap = 0;
    // Reading the header alone lets the size be refused before the pixels are decoded.
    if (pixReadHeaderMem(data, bytes.size(), &format, &width, &height, &bps, &spp, &colormap) != 0)
        return Fail("unreadable image");
    if (auto size = CheckedSize(width, height); !size) return std::unexpected(size.error());
    Text text(limits.max_text_bytes);
    Recognizer ocr(limits.languages);
    if (!IsTiff(bytes)) {
        PixPtr pix(pixReadMem(data, bytes.size()));
        if (!pix) return Fail("unreadable image");
        auto read = ocr.Read(pix.get(), pixGetXRes(pix.get()));
        if (!read) return std::unexpected(read.error());
        text.Append(*read);
        return Extracted{std::move(text).Take(), true};
    }
    // A TIFF holds a page per directory.
    size_t offset = 0;
    for (long long page = 0; !text.Full(); ++page) {
        // Reached with another page still to come: under a limit of 3, a three-page file has left
        // at offset 0, and a four-page file fails here at index 3.
        if (page >= limits.max_pages) return Fail("too many pages: more than " + std::to_string(limits.max_pages));
        PixPtr pix(pixReadMemFromMultipageTiff(data, bytes.size(), &offset));
        if (!pix) {
            if (page == 0) return Fail("unreadable image");
            break;
        }
        // The header check covered the first page; later ones can differ in size, so each is
        // measured before recognition.
        if (auto size = CheckedSize(pixGetWidth(pix.get()), pixGetHeight(pix.get())); !size)
            return std::unexpected(size.error());
        auto read = ocr.Read(pix.get(), pixGetXRes(pix.get()));
        if (!read) return std::unexpected(read.error());
        text.Append(*read);
        text.Break();
        if (offset == 0) break;
    }
    return Extracted{std::move(text).Take(), true};
}

// ---- DOCX and ODT ----

struct ZipClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};
struct ReaderFree {
    void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

// The part at `index`, unpacked; its declared and its actual size are both held to the limit, so that
// neither an honest nor a lying zip bomb is unpacked past it.
Outcome Unpack(zip_t* archive, zip_int64_t index, std::size_t max_bytes) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) return Fail("unreadable zip file");
    if ((stat.valid & ZIP_STAT_SIZE) != 0 && stat.size > max_bytes) return Fail("unpacked size over the limit");
    std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0));
    if (!file) return Fail("unreadable zip file");
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
        if (n < 0) return Fail("unreadable zip file");
        if (n == 0) break;
        // Tested before the append, so out stays within max_bytes even when the declared size is
        // missing or false.
        if (out.size() + static_cast<std::size_t>(n) > max_bytes) return Fail("unpacked size over the limit");
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

// Local names carry no namespace prefix, so w:p of a DOCX and text:p of an ODT both match "p", and
// one set of names serves both formats.
bool Named(const xmlChar* local, std::string_view name) {
    return local != nullptr && std::string_view(reinterpret_cast<const char*>(local)) == name;
}

// The text of an office document's XML: paragraphs and headings on lines of their own.
Outcome DocumentXml(const std::string& xml, const Limits& limits) {
    std::unique_ptr<xmlTextReader, ReaderFree> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, "UTF-8",
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA));
    if (!reader) return Fail("unreadable document XML");
    Text text(limits.max_text_bytes);
    // step is 1 on a node, 0 at the end and negative on broken XML. When the loop stops because
    // the text is full, step is not negative, so the text gathered is returned.
    int step = xmlTextReaderRead(reader.get());
    while (step == 1 && !text.Full()) {
        const int type = xmlTextReaderNodeType(reader.get());
        if (type == XML_READER_TYPE_ELEMENT) {
            const xmlChar* local = xmlTextReaderConstLocalName(reader.get());
            // Field codes and deleted revisions are not the document's text.
            if (Named(local, "instrText") || Named(local, "delText")) {
                // Next passes over the whole subtree and already stands on the following node.
                // Falling through to the Read below would lose that node.
                step = xmlTextReaderNext(reader.get());
                continue;
            }
            if (Named(local, "p") || Named(local, "h") || Named(local, "br") || Named(local, "cr") ||
                Named(local, "line-break"))
                text.Break();
            else if (Named(local, "tab"))
                text.Append("\t");
            else if (Named(local, "s"))
                text.Append(" ");
        } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
                   type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
            if (const xmlChar* value = xmlTextReaderConstValue(reader.get()))
                text.Append(reinterpret_cast<const char*>(value));
        }
        step = xmlTextReaderRead(reader.get());
    }
    if (step < 0) return Fail("unreadable document XML");
    return std::move(text).Take();
}

Outcome Office(std::string_view bytes, const Limits& limits) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller, and the archive reads from it, so bytes must
    // outlive archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) return Fail("unreadable zip file");
    std::unique_ptr<zip_t, ZipClose> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) {
        // A successful open takes over the source and frees it with the archive. After a failed
        // one it is still ours to free.
        zip_source_free(source);
        return Fail("unreadable zip file");
    }
    // A DOCX keeps its main text in word/document.xml, an ODT in content.xml; a zip with neither
    // is refused.
    zip_int64_t index = zip_name_locate(archive.get(), "word/document.xml", 0);
    if (index < 0) index = zip_name_locate(archive.get(), "content.xml", 0);
    if (index < 0) return Fail("unsupported file type: a zip file that is neither DOCX nor ODT");
    auto xml = Unpack(archive.get(), index, limits.max_unpacked_bytes);
    if (!xml) return xml;
    return DocumentXml(*xml, limits);
}

// ---- HTML ----

bool Skipped(const xmlNode* node) {
    // The HTML parser lower-cases element names, so an exact comparison is enough. What lies
    // inside these elements is left out too, since Html does not descend into them.
    static constexpr std::array<std::string_view, 5> kSkipped = {"script", "style", "noscript", "template", "object"};
    const std::string_view name(reinterpret_cast<const char*>(node->name));
    return std::find(kSkipped.begin(), kSkipped.end(), name) != kSkipped.end();
}

bool Block(const xmlNode* node) {
    static constexpr std::array<std::string_view, 25> kBlocks = {
        "title", "p",  "div", "br", "li", "ul", "ol",     "tr",     "td",         "th",  "table", "section", "article",
        "h1",    "h2", "h3",  "h4", "h5", "h6", "header", "footer", "blockquote", "pre", "dd",    "dt"};
    const std::string_view name(reinterpret_cast<const char*>(node->name));
    return std::find(kBlocks.begin(), kBlocks.end(), name) != kBlocks.end();
}

struct DocFree {
    void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};

Outcome Html(std::string_view bytes, const Limits& limits) {
    std::string utf8;
    // The input may grow here, up to twice its size plus 16: 100 bytes to at most 216. The result
    // is handed to the parser as UTF-8, whatever charset the page's markup names.
    AppendPlainText(utf8, bytes, bytes.size() * 2 + 16);
    std::unique_ptr<xmlDoc, DocFree> doc(
        htmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8",
                       HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING));
    if (!doc) return Fail("unreadable HTML");
    Text text(limits.max_text_bytes);
    // Walked without recursion: the nesting depth is the file's choice.
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    for (const xmlNode* node = root; node != nullptr && !text.Full();) {
        bool descend = false;
        if (node->type == XML_ELEMENT_NODE) {
            if (!Skipped(node)) {
                if (Block(node)) text.Break();
                descend = node->children != nullptr;
            }
        } else if (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE) {
            if (node->content != nullptr) text.Append(reinterpret_cast<const char*>(node->content));
        }
        if (descend) {
            node = node->children;
            continue;
        }
        while (node != nullptr && node != root && node->next == nullptr) node = node->parent;
        // After a node with nothing to descend into, the climb stops at the nearest one with a
        // next sibling. If body holds a p with the text a, then a div, the walk goes from a up to
        // p and on to the div. Being back at root means the tree is done.
        if (node == nullptr || node == root) break;
        node = node->next;
    }
    return std::move(text).Take();
}

bool LooksLikeHtml(std::string_view bytes, std::string_view type, std::string_view name) {
    if (Lower(type).find("html") != std::string::npos) return true;
    if (EndsWithIgnoreCase(name, ".html") || EndsWithIgnoreCase(name, ".htm")) return true;
    std::string head = Lower(bytes.substr(0, 512));
    // Blanks and the bytes of a UTF-8 byte order mark may stand before the first tag. A head
    // holding nothing else, or an empty one, is not taken for HTML.
    const std::size_t start = head.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
    if (start == std::string::npos) return false;
    head.erase(0, start);
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

bool LooksLikeText(std::string_view bytes, std::string_view type, std::string_view name) {
    if (Lower(type).starts_with("text/")) return true;
    for (std::string_view ext : {".txt", ".csv", ".md", ".log"})
        if (EndsWithIgnoreCase(name, ext)) return true;
    // The last resort is the absence of a NUL in the first 8192 bytes; an empty file passes.
    return bytes.substr(0, 8192).find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<Extracted, Failure> ExtractText(std::string_view bytes, std::string_view type, std::string_view name,
                                              const Limits& limits) {
    if (bytes.size() > limits.max_unpacked_bytes) return Fail("file too large");
    // The PDF mark may stand behind some leading bytes, so the first 1024 are searched and not
    // just the start.
    const std::string_view head = bytes.substr(0, 1024);
    if (head.find("%PDF-") != std::string_view::npos) return Pdf(bytes, limits);
    if (IsImage(bytes)) return Image(bytes, limits);
    Outcome text;
    // The order matters. A DOCX named notes.txt is opened by its zip signature before the name is
    // looked at, and HTML is tested before text because the type text/html passes LooksLikeText
    // too, which would keep the tags.
    if (StartsWith(bytes, "PK\x03\x04")) {
        text = Office(bytes, limits);
    } else if (LooksLikeHtml(bytes, type, name)) {
        text = Html(bytes, limits);
    } else if (LooksLikeText(bytes, type, name)) {
        Text plain(limits.max_text_bytes);
        plain.Append(bytes);
        text = std::move(plain).Take();
    } else {
        return Fail("unsupported file type");
    }
    if (!text) return std::unexpected(text.error());
    return Extracted{std::move(*text), false};
}

}  // namespace kelvora::extract
