// Writes scanned-looking pages for the text recognition benchmark (bench/ocr): page-NN.png, a page of
// rendered text at the given resolution with a share of its pixels set black or white at random, and
// page-NN.word, the made-up word that appears on that page only.
//
//   ocr-pages DIR COUNT DPI NOISE
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "integration/support/documents.hpp"

namespace {

const std::vector<std::string> kFiller = {
    "Dengan hormat, bersama surat ini kami sampaikan laporan kegiatan bulan lalu.",
    "The committee will meet on Thursday to review the budget and the schedule.",
    "Mohon kiranya Bapak dapat memberikan tanggapan sebelum akhir pekan ini.",
    "Please find attached the signed copy of the agreement for your records.",
    "Atas perhatian dan kerja sama yang baik, kami ucapkan terima kasih.",
    "All departments are asked to submit their reports by the end of the month.",
};

// Joins four two-letter syllables and capitalises the first letter: ka, lo, mi, ra give
// "Kalomira".
std::string Word(std::mt19937& random) {
    static const std::vector<std::string> kSyllables = {"ka", "lo", "mi", "ra", "tu", "be", "so", "ni",
                                                        "da", "pe", "gu", "wa", "ri", "no", "sa", "te"};
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<std::size_t> pick(0, kSyllables.size() - 1);
    std::string word;
    for (int i = 0; i < 4; ++i) word += kSyllables[pick(random)];
    // Shifts the letter from the lower-case to the upper-case range, so the syllables must begin
    // with a to z.
    word[0] = static_cast<char>(word[0] - 'a' + 'A');
    return word;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fmt::print(stderr, "usage: ocr-pages DIR COUNT DPI NOISE\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int count = std::atoi(argv[2]);
    const double dpi = std::atof(argv[3]);
    const double noise = std::atof(argv[4]);
    // The fixed seed gives the same sequence of words on each run of the same build.
    std::mt19937 random(20270103);
    // A COUNT that is not a number becomes 0 through atoi, and no page is written.
    for (int n = 1; n <= count; ++n) {
        const std::string word = Word(random);
        std::vector<std::string> lines;
        for (int i = 0; i < 24; ++i) {
            // The word goes on the eighth of the 24 lines, with filler around it.
            if (i == 7) {
                lines.push_back(fmt::format("Nomor register {} berkaitan dengan surat tersebut di atas.", word));
            } else {
                // Adding the page number shifts the filler: page 1 starts with sentence 1, page 6
                // with sentence 0.
                lines.push_back(kFiller[static_cast<std::size_t>(i + n) % kFiller.size()]);
            }
        }
        int width = 0, height = 0;
        const std::string grey = kelvora::itest::RenderedGrey(kelvora::itest::PagePdf(lines), dpi, noise,
                                                              static_cast<unsigned>(n), width, height);
        // Pads to two digits, so page 7 is page-07 and page 100 is page-100.
        const std::string base = fmt::format("{}/page-{:02d}", dir, n);
        // The temporary stream is closed at the end of the statement. It creates no directory, so
        // DIR must exist already.
        std::ofstream(base + ".png", std::ios::binary) << kelvora::itest::GreyPng(grey, width, height, dpi);
        std::ofstream(base + ".word") << word << "\n";
    }
    return 0;
}
