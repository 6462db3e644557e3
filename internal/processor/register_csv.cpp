#include <array>

#include "internal/processor/register_writer.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
// Handed to the sink once this much is made, so a batch of long rows does not pile up.
constexpr std::size_t kFlushAt = 64u << 10;
constexpr std::string_view kFormulaStart = "=+-@\t\r";

class RegisterCsv final : public RegisterWriter {
public:
    RegisterCsv(ByteSink& sink, LetterKind kind) : sink_(sink), columns_(RegisterColumns(kind)) {
        out_ = kByteOrderMark;
        bool first = true;
        for (const RegisterColumn& column : columns_) {
            if (!first) out_ += ',';
            first = false;
            Field(column.Title);
        }
        out_ += "\r\n";
    }

    bool Row(const RegisterRow& row) override {
        bool first = true;
        for (const RegisterColumn& column : columns_) {
            if (!first) out_ += ',';
            first = false;
            const RegisterCell cell = column.Of(row);
            if (cell.IsTime) {
                if (cell.At) {
                    std::array<char, kMaxTimeText> buf{};
                    out_.append(buf.data(), FormatRfc3339To(buf.data(), *cell.At));
                }
            } else if (cell.Text) {
                Field(*cell.Text);
            }
        }
        out_ += "\r\n";
        return out_.size() < kFlushAt || Flush();
    }

    bool Flush() override {
        if (out_.empty()) return true;
        const bool taken = sink_.Write(out_);
        out_.clear();
        return taken;
    }

    bool End() override { return Flush(); }

private:
    // Quoted only when it must be; a quote inside is doubled. A text a spreadsheet would take for a formula
    // gets a leading apostrophe, so that opening the file runs nothing a letter's sender wrote.
    void Field(std::string_view text) {
        const bool formula = !text.empty() && kFormulaStart.find(text.front()) != std::string_view::npos;
        if (text.find_first_of("\",\r\n") == std::string_view::npos) {
            if (formula) out_ += '\'';
            out_ += text;
            return;
        }
        out_ += '"';
        if (formula) out_ += '\'';
        for (char ch : text) {
            if (ch == '"') out_ += '"';
            out_ += ch;
        }
        out_ += '"';
    }

    ByteSink& sink_;
    std::span<const RegisterColumn> columns_;
    std::string out_;
};

}  // namespace

std::unique_ptr<RegisterWriter> NewRegisterCsv(ByteSink& sink, const RegisterHeading& heading) {
    return std::make_unique<RegisterCsv>(sink, heading.Kind);
}

}  // namespace kelvora
