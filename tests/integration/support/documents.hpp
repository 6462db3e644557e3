#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small files of each format the attachments' text is read from, made in the test.
namespace kelvora::itest {

// A PDF whose pages show these lines in Helvetica (one line per page; ASCII without parentheses or
// backslashes).
std::string TextPdf(const std::vector<std::string>& pages);
// A PDF of one A4 page with these lines of 11-point Courier from the top (same characters as TextPdf). A
// monospaced face: the renderer's stand-in for it keeps the widths, where a stand-in for Helvetica can
// leave gaps inside words.
std::string PagePdf(const std::vector<std::string>& lines);
// A PDF of `pages` pages that all show the same line, kept small by sharing one content stream.
std::string ManyPagePdf(int pages, std::string_view line);
// A PDF with no text layer: one page holding an 8-bit grey image.
std::string ImagePdf(const std::string& grey, int width, int height, double dpi);

// A zip file with these entries (name, content), deflated.
std::string Zip(const std::vector<std::pair<std::string, std::string>>& entries);
// A DOCX or ODT whose body is these paragraphs.
std::string Docx(const std::vector<std::string>& paragraphs);
std::string Odt(const std::vector<std::string>& paragraphs);
// The same zip with the uncompressed size of every entry written as `size` in its headers.
std::string WithDeclaredSize(std::string zip, std::uint32_t size);

// The first page of the PDF rendered at dpi in 8-bit grey, with a share of its pixels set black or white
// at random (seeded) when noise > 0. Sets width and height.
std::string RenderedGrey(const std::string& pdf, double dpi, double noise, unsigned seed, int& width, int& height);
// The page of TextPdf({line}), so rendered, as a PNG file that states its resolution.
std::string RenderedPng(std::string_view line, double dpi, double noise = 0, unsigned seed = 1);
std::string GreyPng(const std::string& grey, int width, int height, double dpi);
// A PNG that announces width x height pixels of grey but holds a few bytes only.
std::string PngAnnouncing(std::uint32_t width, std::uint32_t height);

}  // namespace kelvora::itest
