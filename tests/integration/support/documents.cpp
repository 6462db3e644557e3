/*
 * Builds PDF, PNG, zip, DOCX and ODT files as byte strings in memory. The PDF builders pass object
 * bodies to AssemblePdf, which numbers them by position, so literal references such as "4 0 R"
 * depend on the order in which the bodies are listed. PNGs come from Png over image data wrapped
 * by StoredZlib, and both document formats go through Zip. RenderedGrey runs pdftoppm on a PDF,
 * and RenderedPng turns the pixels it returns into a PNG. Caller text goes into PDF strings and
 * XML unescaped.
 */
#include "integration/support/documents.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>

#include "integration/support/child_process.hpp"

namespace kelvora::itest {

namespace {

// Objects 1..n in order, then the cross-reference table and the trailer.
std::string AssemblePdf(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    offsets.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Taken before the object header is appended, because the table must point at the object
        // number itself. The first object starts at 9, the length of the version line.
        offsets.push_back(pdf.size());
        pdf += fmt::format("{} 0 obj\n", i + 1);
        pdf += objects[i];
        pdf += "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    // The count includes entry 0, the head of the free list, so five objects give "0 6". Every
    // entry must be exactly 20 bytes, with the space before the newline counted, since readers
    // find an entry by multiplying its number.
    pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
    for (std::size_t offset : offsets) pdf += fmt::format("{:010d} 00000 n \n", offset);
    // The root is fixed to object 1, so each builder has to list its catalog first.
    pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
    return pdf;
}

std::string Stream(std::string_view dictionary, std::string_view data) {
    // The length covers the data alone; the newline before endstream is not part of it.
    return fmt::format("<< {} /Length {} >>\nstream\n", dictionary, data.size()) + std::string(data) + "\nendstream";
}

std::string ContentFor(std::string_view line) { return fmt::format("BT /F1 18 Tf 20 40 Td ({}) Tj ET", line); }

constexpr std::string_view kPageBox = "[0 0 500 100]";

std::uint32_t Crc32(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // The subtraction gives a mask of all ones when the low bit is set and zero otherwise, so
        // the polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t Adler32(std::string_view bytes) {
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : bytes) {
        // Reducing at each step keeps both sums below 65521, so each fits its 16-bit half of the
        // result.
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

void Be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void Chunk(std::string& png, std::string_view type, std::string_view data) {
    Be32(png, static_cast<std::uint32_t>(data.size()));
    std::string body(type);
    body += data;
    // The checksum covers the type and the data but not the length, which is why the two are
    // joined first.
    png += body;
    Be32(png, Crc32(body));
}

// zlib data of stored (uncompressed) deflate blocks.
std::string StoredZlib(std::string_view raw) {
    // Read as one big-endian number the two header bytes are 30721, which is 31 * 991; zlib
    // requires a multiple of 31.
    std::string out = "\x78\x01";
    std::size_t at = 0;
    // The body runs at least once, so empty input still gets a final block of length 0. An input
    // of 70000 bytes becomes blocks of 65535 and 4465.
    do {
        const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
        const bool last = at + n == raw.size();
        // Bit 0 marks the final block and the zero bits after it mean "stored". The rest of the
        // byte is padding, so the length starts on a byte boundary.
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        // The length is repeated as its one's complement, which decoders check: 64 is written as
        // 40 00 BF FF.
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(raw.substr(at, n));
        at += n;
    } while (at < raw.size());
    Be32(out, Adler32(raw));
    return out;
}

std::string Png(std::uint32_t width, std::uint32_t height, std::string_view image_data, double dpi) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    Be32(header, width);
    Be32(header, height);
    // The explicit length keeps the zero bytes; built from the bare literal, the string would end
    // after the first byte.
    header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    Chunk(png, "IHDR", header);
    if (dpi > 0) {
        std::string phys;
        // PNG states resolution in pixels per metre, rounded here to the nearest whole number: 300
        // dpi gives 11811.
        const auto per_metre = static_cast<std::uint32_t>(dpi / 0.0254 + 0.5);
        Be32(phys, per_metre);
        Be32(phys, per_metre);
        phys += '\x01';
        Chunk(png, "pHYs", phys);
    }
    Chunk(png, "IDAT", image_data);
    Chunk(png, "IEND", "");
    return png;
}

struct ZipSourceFree {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

}  // namespace

std::string TextPdf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;
    std::string kids;
    // Objects 1 to 3 are the catalog, the page tree and the font, so page i is object 4 + 2i and
    // its content 5 + 2i. The second page is therefore object 6 with content 7.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += fmt::format("{} 0 R ", 4 + 2 * i);
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size()));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox {} /Resources << /Font << /F1 3 0 R >> >> /Contents {} 0 R >>",
            kPageBox, 5 + 2 * i));
        objects.push_back(Stream("", ContentFor(pages[i])));
    }
    return AssemblePdf(objects);
}

std::string PagePdf(const std::vector<std::string>& lines) {
    // The ' operator moves down one 14-point line before it shows its text, so the first baseline
    // is at 766, not 780. The 55th is at 10 and further lines fall off the page, as nothing starts
    // a new one.
    std::string content = "BT /F1 11 Tf 14 TL 50 780 Td";
    for (const auto& line : lines) content += " (" + line + ") '";
    content += " ET";
    return AssemblePdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R "
        ">>",
        Stream("", content),
    });
}

std::string ManyPagePdf(int pages, std::string_view line) {
    std::vector<std::string> objects;
    std::string kids;
    // Object 4 is the shared content stream, so the pages start at 5 and each adds only its
    // dictionary.
    for (int i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 5 + i);
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back(fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back(Stream("", ContentFor(line)));
    for (int i = 0; i < pages; ++i) {
        objects.push_back(fmt::format(
            "<< /Type /Page /Parent 2 0 R /MediaBox {} /Resources << /Font << /F1 3 0 R >> >> /Contents 4 0 R >>",
            kPageBox));
    }
    return AssemblePdf(objects);
}

std::string ImagePdf(const std::string& grey, int width, int height, double dpi) {
    // A PDF point is 1/72 inch, so 1000 pixels at 200 dpi span 360 points. The page gets the same
    // size as the image and has no margin.
    const double w = width * 72.0 / dpi, h = height * 72.0 / dpi;
    std::vector<std::string> objects;
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    objects.push_back(fmt::format(
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {:.2f} {:.2f}] /Resources << /XObject << /Im1 5 0 R >> >> "
        "/Contents 4 0 R >>",
        w, h));
    objects.push_back(Stream("", fmt::format("q {:.2f} 0 0 {:.2f} 0 0 cm /Im1 Do Q", w, h)));
    // The pixels are stored without a filter, so grey must hold exactly width * height bytes, row
    // by row from the top.
    objects.push_back(Stream(fmt::format("/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceGray "
                                         "/BitsPerComponent 8",
                                         width, height),
                             grey));
    return AssemblePdf(objects);
}

std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    std::unique_ptr<zip_source_t, ZipSourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
    if (!buffer) throw std::runtime_error("zip buffer");
    // A successful open hands one reference to the archive, and zip_close drops it. This extra one
    // keeps the buffer alive so the finished bytes can be read afterwards.
    zip_source_keep(buffer.get());
    zip_t* archive = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip open");
    for (const auto& [name, content] : entries) {
        // The 0 tells libzip not to take over the memory. It reads the content only in zip_close,
        // so the entries must stay unchanged until then.
        zip_source_t* entry = zip_source_buffer(archive, content.data(), content.size(), 0);
        if (entry == nullptr || zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8) < 0) {
            // The archive owns the source only once zip_file_add succeeds; on failure it is still
            // ours to free.
            zip_source_free(entry);
            zip_discard(archive);
            throw std::runtime_error("zip add");
        }
    }
    // The entries are compressed and written to the buffer here, so it holds no archive before
    // this call.
    if (zip_close(archive) != 0) throw std::runtime_error("zip close");
    if (zip_source_open(buffer.get()) != 0) throw std::runtime_error("zip reopen");
    std::string out;
    std::array<char, 65536> chunk{};
    for (;;) {
        const zip_int64_t n = zip_source_read(buffer.get(), chunk.data(), chunk.size());
        if (n <= 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    zip_source_close(buffer.get());
    zip_error_fini(&error);
    return out;
}

std::string Docx(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) body += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
    return Zip({{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>"},
                {"word/document.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
                 "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                     body + "</w:body></w:document>"}});
}

std::string Odt(const std::vector<std::string>& paragraphs) {
    std::string body;
    for (const auto& p : paragraphs) body += "<text:p>" + p + "</text:p>";
    return Zip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                {"content.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content "
                 "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                 "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
                     body + "</office:text></office:body></office:document-content>"}});
}

// Only the size fields change; the compressed data, its length and the CRC stay as they were. The
// size sits at offset 22 of a local header and 24 of a central directory header, and both are
// patched so that they agree.
std::string WithDeclaredSize(std::string zip, std::uint32_t size) {
    const auto put = [&](std::size_t at) {
        // Zip fields are little-endian: 1000 is written as E8 03 00 00.
        for (int i = 0; i < 4; ++i) zip[at + static_cast<std::size_t>(i)] = static_cast<char>((size >> (8 * i)) & 0xFF);
    };
    for (std::size_t at = zip.find("PK\x03\x04"); at != std::string::npos; at = zip.find("PK\x03\x04", at + 4)) {
        if (at + 26 <= zip.size()) put(at + 22);
    }
    for (std::size_t at = zip.find("PK\x01\x02"); at != std::string::npos; at = zip.find("PK\x01\x02", at + 4)) {
        if (at + 28 <= zip.size()) put(at + 24);
    }
    return zip;
}

std::string RenderedGrey(const std::string& pdf, double dpi, double noise, unsigned seed, int& width, int& height) {
    // pdftoppm renders in a process of its own, so that no font cache of the renderer stays in the test's.
    std::string dir = (std::filesystem::temp_directory_path() / "kelvora-render-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so dir names the real directory from here on.
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("cannot make a directory to render in");
    ProcessRun run =
        ChildProcess(dir, {"/usr/bin/pdftoppm", "-r", fmt::format("{}", dpi), "-gray", "-singlefile", "-"}, {}, pdf)
            .Wait();
    // Removed before the status is checked, so a failed run leaves no directory behind.
    std::filesystem::remove_all(dir);
    if (run.status != 0) throw std::runtime_error("pdftoppm failed: " + run.err);
    // A binary PGM: "P5", width, height, the maximum 255, one whitespace, then the rows.
    std::size_t at = 0;
    std::vector<long> fields;
    while (fields.size() < 4 && at < run.out.size()) {
        while (at < run.out.size() && std::isspace(static_cast<unsigned char>(run.out[at])) != 0) ++at;
        const std::size_t start = at;
        while (at < run.out.size() && std::isspace(static_cast<unsigned char>(run.out[at])) == 0) ++at;
        const std::string field = run.out.substr(start, at - start);
        // The first field is kept as 0 when it is the P5 marker and -1 when not, so one vector of
        // numbers can carry all four.
        fields.push_back(fields.empty() ? (field == "P5" ? 0 : -1) : std::strtol(field.c_str(), nullptr, 10));
    }
    if (fields.size() != 4 || fields[0] != 0 || fields[3] != 255) throw std::runtime_error("pdftoppm: not a PGM");
    width = static_cast<int>(fields[1]);
    height = static_cast<int>(fields[2]);
    // Exactly one whitespace byte is skipped, because the first pixel may itself have the value of
    // a space or a newline.
    std::string grey = run.out.substr(at + 1);
    if (grey.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        throw std::runtime_error("pdftoppm: short image");
    if (noise > 0) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> draw(0, 1);
        for (char& px : grey) {
            // The second draw happens only for a chosen pixel. With noise 0.1 about a tenth of the
            // pixels are chosen, half of them made black and half white.
            if (draw(random) < noise) px = static_cast<char>(draw(random) < 0.5 ? 0 : 255);
        }
    }
    return grey;
}

std::string RenderedPng(std::string_view line, double dpi, double noise, unsigned seed) {
    int width = 0, height = 0;
    // The same dpi goes to the renderer and into the PNG, so the stated resolution matches the
    // pixels: at 144 dpi the 500-point page width becomes about 1000 pixels.
    const std::string grey = RenderedGrey(TextPdf({std::string(line)}), dpi, noise, seed, width, height);
    return GreyPng(grey, width, height, dpi);
}

std::string GreyPng(const std::string& grey, int width, int height, double dpi) {
    std::string rows;
    rows.reserve(grey.size() + static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y) {
        // PNG puts a filter byte before every row, so a 3 by 2 image takes 8 bytes, not 6.
        rows += '\0';  // filter: none
        rows.append(grey, static_cast<std::size_t>(y) * static_cast<std::size_t>(width),
                    static_cast<std::size_t>(width));
    }
    return Png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), StoredZlib(rows), dpi);
}

std::string PngAnnouncing(std::uint32_t width, std::uint32_t height) {
    // The zlib data and the chunk checksums are valid, so the mismatch shows only when the pixels
    // are counted: 10000 by 10000 would need 100010000 bytes, not 64. A dpi of 0 leaves out the
    // resolution chunk.
    return Png(width, height, StoredZlib(std::string(64, '\0')), 0);
}

}  // namespace kelvora::itest
