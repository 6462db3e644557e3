// The documents of a register export, written into a sink in memory: the CSV's bytes, and that the PDF
// book hands over its pages while it is made rather than at its end.
#include "internal/processor/register_writer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvora {
namespace {

// The upper end of the period stays open; a lower end is optional.
RegisterHeading Heading(LetterKind kind, std::optional<Time> from = std::nullopt) {
    return {.Kind = kind, .From = from, .To = std::nullopt};
}

// Keeps every hand-over; refuses all after `accept` of them.
class MemorySink final : public ByteSink {
public:
    // By default the sink takes practically any number of writes; 0 refuses the very first.
    explicit MemorySink(std::size_t accept = SIZE_MAX) : accept_(accept) {}
    bool Write(std::string_view bytes) override {
        // A refused write is not stored, so the count stays at the limit and later writes are
        // refused too.
        if (writes.size() >= accept_) return false;
        // Copies the bytes, as the view need not stay valid after the call.
        writes.emplace_back(bytes);
        return true;
    }
    std::string All() const {
        std::string out;
        for (const auto& w : writes) out += w;
        return out;
    }
    std::vector<std::string> writes;

private:
    std::size_t accept_;
};

// The reference number and the due date stay unset and come out as empty columns. The two
// attachment names are parted by a line break, which forces quotes in the CSV.
RegisterRow Letter(int n, std::string subject) {
    RegisterRow row;
    row.ID = NewUuid();
    row.CreatedAt = Time(std::chrono::seconds(1767225600 + n));
    row.LetterNumber = "IN/" + std::to_string(n);
    row.ReceivedDate = Time(std::chrono::seconds(1767139200));
    row.PartyInstitution = "Ministry of Works";
    row.Subject = std::move(subject);
    row.Status = "new";
    row.Priority = "High";
    row.Attachments = "scan.pdf\nannex.docx";
    return row;
}

// A comma, quote or line break in a field brings quotes around it, and inner quotes are doubled.
// The Cyrillic sender is quoted for its comma, not for its letters. A leading = gets an apostrophe
// in front, so a spreadsheet shows the text instead of running it.
TEST(RegisterCsv, QuotesOnlyWhatNeedsItAndDisarmsFormulas) {
    MemorySink sink;
    auto csv = NewRegisterCsv(sink, Heading(LetterKind::kIncoming));
    RegisterRow plain = Letter(1, "Annual report");
    RegisterRow hard = Letter(2, "Says \"hello\", then\r\nleaves");
    hard.ReferenceNumber = "=HYPERLINK(\"http://x\")";
    hard.PartyInstitution = "Министерство, отдел";
    hard.Priority.reset();
    hard.Attachments.reset();
    hard.ReceivedDate.reset();
    ASSERT_TRUE(csv->Row(plain));
    ASSERT_TRUE(csv->Row(hard));
    EXPECT_TRUE(sink.writes.empty()) << "a small batch stays until it is flushed";
    ASSERT_TRUE(csv->End());
    const std::string at1 = FormatRfc3339(*plain.CreatedAt), at2 = FormatRfc3339(*hard.CreatedAt);
    const std::string received = FormatRfc3339(*plain.ReceivedDate);
    // The file opens with the UTF-8 byte order mark. Records end in CRLF, while a line break
    // inside a quoted field is kept as it was, here a bare \n between the attachments.
    EXPECT_EQ(sink.All(),
              "\xEF\xBB\xBFNumber,Reference,Registered,Received,Due,Sender,Subject,Status,Priority,Attachments\r\n"
              "IN/1,," +
                  at1 + "," + received +
                  ",,Ministry of Works,Annual report,new,High,\"scan.pdf\nannex.docx\"\r\n"
                  "IN/2,\"'=HYPERLINK(\"\"http://x\"\")\"," +
                  at2 +
                  ",,,\"Министерство, отдел\",\"Says \"\"hello\"\", then\r\n"
                  "leaves\",new,,\r\n");
}

TEST(RegisterCsv, StopsWhenTheSinkRefuses) {
    MemorySink sink(0);
    auto csv = NewRegisterCsv(sink, Heading(LetterKind::kOutgoing));
    // The row succeeds because it is only buffered; the refusal shows at the flush, so callers
    // have to check that result too.
    ASSERT_TRUE(csv->Row(Letter(1, "x")));
    EXPECT_FALSE(csv->Flush());
}

TEST(RegisterBook, HandsOverEachPageAsItIsFilled) {
    MemorySink sink;
    auto book = NewRegisterBook(sink, Heading(LetterKind::kIncoming, Time(std::chrono::seconds(1767225600))));
    constexpr int kRows = 400;
    for (int i = 0; i < kRows; ++i) {
        ASSERT_TRUE(book->Row(Letter(i, "Subject of letter " + std::to_string(i) + " with Ελληνικά and кириллица")));
        // Flushes after rows 50, 100 and so on, eight times in all, fewer than the ten writes
        // asked for below.
        if (i % 50 == 49) {
            ASSERT_TRUE(book->Flush());
        }
    }
    // Both figures have to be taken before End, which adds more bytes to the same sink.
    const std::size_t handed_before_end = sink.All().size();
    const std::size_t writes_before_end = sink.writes.size();
    ASSERT_TRUE(book->End());
    const std::string pdf = sink.All();
    ASSERT_GT(pdf.size(), 1000u);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(pdf.rfind("%PDF-", 0), 0u);
    // The marker has to lie in the last 16 bytes. The size check above keeps the subtraction from
    // wrapping.
    EXPECT_NE(pdf.find("%%EOF", pdf.size() - 16), std::string::npos);
    // Every full page went out on its own: a hand-over per page, most of the document before its end
    // (which adds the fonts' subsets and the trailer), and no page's hand-over holding a large part of it.
    EXPECT_GE(writes_before_end, 10u);
    EXPECT_GT(handed_before_end, pdf.size() / 2);
    std::size_t largest = 0;
    for (std::size_t i = 0; i < writes_before_end; ++i) largest = std::max(largest, sink.writes[i].size());
    EXPECT_LT(largest, pdf.size() / 8);
}

TEST(RegisterBook, StopsWhenTheSinkRefuses) {
    MemorySink sink(1);
    auto book = NewRegisterBook(sink, Heading(LetterKind::kOutgoing));
    bool open = true;
    int rows = 0;
    // The row cap ends the loop if Row never reports the refusal.
    while (open && rows < 2000) {
        open = book->Row(Letter(rows, "A subject"));
        ++rows;
    }
    EXPECT_FALSE(open);
    // The failure sticks: End reports it as well, and the sink still holds the one accepted write.
    EXPECT_FALSE(book->End());
    EXPECT_EQ(sink.writes.size(), 1u);
}

}  // namespace
}  // namespace kelvora
