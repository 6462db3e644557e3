/*
 * Draws a register as a PDF table, a row at a time, with pango laying out the text and cairo
 * painting it. Row measures a letter's cells, turns the page when they no longer fit, then draws
 * them. Cairo's bytes arrive through Take in out_, and Drain passes them to the sink. Once the
 * sink refuses a write, refused_ stays set and Row, Flush and End return false. The constructor
 * opens the first page and End closes the last, so End comes after the final Row.
 */
#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <string>
#include <vector>

#include "internal/processor/register_writer.hpp"

namespace kelvora {

namespace {

// A4 landscape, in points.
constexpr double kPageWidth = 841.89;
constexpr double kPageHeight = 595.28;
constexpr double kMargin = 28;
// 841.89 - 2 * 28 = 785.89 points, which the columns divide by their shares.
constexpr double kTableWidth = kPageWidth - 2 * kMargin;
constexpr double kPad = 2.5;
constexpr double kHeadingGap = 8;
// Families that cover the scripts the letters are written in; fontconfig falls back for the rest.
constexpr const char* kBodyFont = "Noto Sans, DejaVu Sans 7";
constexpr const char* kHeadingFont = "Noto Sans, DejaVu Sans Bold 11";
// A cell longer than this many lines is cut with an ellipsis, so that every row fits on a page.
constexpr int kMaxCellLines = 12;

std::string Title(LetterKind kind) {
    return kind == LetterKind::kIncoming ? "Register of incoming letters" : "Register of outgoing letters";
}

std::string Period(const RegisterHeading& h) {
    if (h.From && h.To) return "Period: " + BookTime(*h.From) + " \u2013 " + BookTime(*h.To);
    if (h.From) return "Period: from " + BookTime(*h.From);
    if (h.To) return "Period: until " + BookTime(*h.To);
    return "Period: all dates";
}

// Pango counts in 1/1024 of a point, so a layout height of 10240 becomes 10.
double Points(int pango_units) { return static_cast<double>(pango_units) / PANGO_SCALE; }

class RegisterBook final : public RegisterWriter {
public:
    RegisterBook(ByteSink& sink, const RegisterHeading& heading)
        : sink_(sink), columns_(RegisterColumns(heading.Kind)), title_(Title(heading.Kind)), period_(Period(heading)) {
        surface_ = cairo_pdf_surface_create_for_stream(&RegisterBook::Take, this, kPageWidth, kPageHeight);
        cairo_pdf_surface_set_metadata(surface_, CAIRO_PDF_METADATA_TITLE, title_.c_str());
        cr_ = cairo_create(surface_);
        // A font map of the document's own: nothing of it outlives the document or stays with the thread.
        font_map_ = pango_cairo_font_map_new();
        pango_ = pango_font_map_create_context(font_map_);
        cairo_font_options_t* options = cairo_font_options_create();
        // Hinting fits glyphs to a pixel grid, which a PDF does not have. The options must be set
        // before the layouts below are made and measured.
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        pango_cairo_context_set_font_options(pango_, options);
        cairo_font_options_destroy(options);
        pango_cairo_update_context(cr_, pango_);
        body_font_ = pango_font_description_from_string(kBodyFont);
        bold_font_ = pango_font_description_copy(body_font_);
        pango_font_description_set_weight(bold_font_, PANGO_WEIGHT_BOLD);
        heading_font_ = pango_font_description_from_string(kHeadingFont);

        double x = kMargin;
        for (const RegisterColumn& column : columns_) {
            // A first column with a share of 0.09 is 70.73 points wide, so the second starts at 28
            // + 70.73 = 98.73.
            const double width = column.Width * kTableWidth;
            x_.push_back(x);
            // One layout per column is kept and refilled for each row; the title layouts get their
            // text once, here.
            cells_.push_back(CellLayout(body_font_, width));
            titles_.push_back(CellLayout(bold_font_, width));
            pango_layout_set_text(titles_.back(), column.Title.data(), static_cast<int>(column.Title.size()));
            x += width;
        }
        x_.push_back(x);
        heading_ = pango_layout_new(pango_);
        pango_layout_set_font_description(heading_, heading_font_);
        line_ = pango_layout_new(pango_);
        pango_layout_set_font_description(line_, body_font_);
        // Comes last because it draws with the titles, edges and layouts made above.
        StartPage();
    }

    // Cairo holds the object's address for Take, and the destructor frees the pango and cairo
    // objects; a copy would free them twice.
    RegisterBook(const RegisterBook&) = delete;
    RegisterBook& operator=(const RegisterBook&) = delete;

    ~RegisterBook() override {
        for (PangoLayout* layout : cells_) g_object_unref(layout);
        for (PangoLayout* layout : titles_) g_object_unref(layout);
        g_object_unref(heading_);
        g_object_unref(line_);
        pango_font_description_free(body_font_);
        pango_font_description_free(bold_font_);
        pango_font_description_free(heading_font_);
        g_object_unref(pango_);
        g_object_unref(font_map_);
        // The context holds a reference to the surface, so it goes first. Destroying an unfinished
        // surface makes cairo finish it and call Take, while the members are still alive.
        cairo_destroy(cr_);
        refused_ = true;  // an unfinished document's last bytes go nowhere
        cairo_surface_destroy(surface_);
    }

    bool Row(const RegisterRow& row) override {
        if (refused_) return false;
        // The first pass fills and measures the layouts, the second draws them. StartPage may run
        // in between: it leaves cells_ alone, so this row's text survives the page turn.
        double height = 0;
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            const RegisterCell cell = columns_[i].Of(row);
            // Stays empty for a missing value, and is still set below, since the layout holds the
            // previous row's text.
            std::string text;
            if (cell.IsTime) {
                if (cell.At) text = BookTime(*cell.At);
            } else if (cell.Text) {
                text = *cell.Text;
            }
            pango_layout_set_text(cells_[i], text.data(), static_cast<int>(text.size()));
            int w = 0, h = 0;
            pango_layout_get_size(cells_[i], &w, &h);
            height = std::max(height, Points(h));
        }
        height += 2 * kPad;
        // Rows end at 595.28 - 28 = 567.28. The first row of a page is placed whatever its height,
        // as turning the page again would only leave one without rows.
        if (y_ + height > kPageHeight - kMargin && rows_on_page_ > 0) {
            if (!EndPage()) return false;
            StartPage();
        }
        for (std::size_t i = 0; i < columns_.size(); ++i) {
            cairo_move_to(cr_, x_[i] + kPad, y_ + kPad);
            pango_cairo_show_layout(cr_, cells_[i]);
        }
        // Now the bottom of this row, where its line is drawn and the next row starts.
        y_ += height;
        cairo_move_to(cr_, kMargin, y_);
        cairo_line_to(cr_, kMargin + kTableWidth, y_);
        cairo_stroke(cr_);
        ++rows_on_page_;
        return true;
    }

    // The page being drawn stays with cairo until EndPage, so there is often nothing to hand over,
    // which counts as success.
    bool Flush() override { return Drain(); }

    bool End() override {
        if (refused_ || !EndPage()) return false;
        // Cairo writes the closing parts of the PDF only here, hence a second Drain after the one
        // in EndPage. A register without letters still gets one page with its heading and titles.
        cairo_surface_finish(surface_);
        if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) return false;
        return Drain();
    }

private:
    PangoLayout* CellLayout(const PangoFontDescription* font, double width) {
        PangoLayout* layout = pango_layout_new(pango_);
        pango_layout_set_font_description(layout, font);
        // A share of 0.06 is 47.15 points, of which 42.15 remain for text after the padding on
        // both sides.
        pango_layout_set_width(layout, static_cast<int>((width - 2 * kPad) * PANGO_SCALE));
        // Breaks between words where possible, and inside a word that is wider than the column.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        // A negative height is read as a number of lines instead of Pango units, and works only
        // with ellipsizing on.
        pango_layout_set_height(layout, -kMaxCellLines);
        return layout;
    }

    // The heading (register, period, page number) and the table's title row.
    void StartPage() {
        ++page_;
        rows_on_page_ = 0;
        cairo_set_source_rgb(cr_, 0, 0, 0);
        cairo_set_line_width(cr_, 0.4);
        pango_layout_set_text(heading_, title_.data(), static_cast<int>(title_.size()));
        cairo_move_to(cr_, kMargin, kMargin);
        pango_cairo_show_layout(cr_, heading_);
        int w = 0, h = 0;
        pango_layout_get_size(heading_, &w, &h);
        const double heading_height = Points(h);

        const std::string page = "Page " + std::to_string(page_);
        for (const auto& [text, right] : {std::pair<const std::string&, bool>{period_, false}, {page, true}}) {
            pango_layout_set_text(line_, text.data(), static_cast<int>(text.size()));
            int lw = 0, lh = 0;
            pango_layout_get_size(line_, &lw, &lh);
            // A text 100 points wide starts at 713.89 when set against the right edge, and at
            // 370.95 when centred.
            const double x = right ? kMargin + kTableWidth - Points(lw) : kMargin + kTableWidth / 2 - Points(lw) / 2;
            // Subtracting the line's own height puts its bottom level with that of the larger
            // heading.
            cairo_move_to(cr_, x, kMargin + heading_height - Points(lh));
            pango_cairo_show_layout(cr_, line_);
        }
        table_top_ = kMargin + heading_height + kHeadingGap;

        // A title may wrap in a narrow column, so the tallest one sets the height of the row.
        double height = 0;
        for (PangoLayout* title : titles_) {
            int tw = 0, th = 0;
            pango_layout_get_size(title, &tw, &th);
            height = std::max(height, Points(th));
        }
        height += 2 * kPad;
        // The grey goes down before the titles, or it would cover them; black is then restored for
        // the titles and the rows that follow.
        cairo_set_source_rgb(cr_, 0.9, 0.9, 0.9);
        cairo_rectangle(cr_, kMargin, table_top_, kTableWidth, height);
        cairo_fill(cr_);
        cairo_set_source_rgb(cr_, 0, 0, 0);
        for (std::size_t i = 0; i < titles_.size(); ++i) {
            cairo_move_to(cr_, x_[i] + kPad, table_top_ + kPad);
            pango_cairo_show_layout(cr_, titles_[i]);
        }
        y_ = table_top_ + height;
        cairo_move_to(cr_, kMargin, table_top_);
        cairo_line_to(cr_, kMargin + kTableWidth, table_top_);
        cairo_move_to(cr_, kMargin, y_);
        cairo_line_to(cr_, kMargin + kTableWidth, y_);
        cairo_stroke(cr_);
    }

    // The column rules down to the last row, then the page goes to the sink.
    bool EndPage() {
        // Drawn when the page closes, because only then is y_ the table's final bottom. Ten
        // columns give eleven rules.
        for (double x : x_) {
            cairo_move_to(cr_, x, table_top_);
            cairo_line_to(cr_, x, y_);
        }
        cairo_stroke(cr_);
        cairo_show_page(cr_);
        return Drain();
    }

    bool Drain() {
        if (refused_) return false;
        if (out_.empty()) return true;
        // The buffer is emptied even on a refusal: refused_ blocks later writes, so those bytes
        // are not tried again.
        refused_ = !sink_.Write(out_);
        out_.clear();
        return !refused_;
    }

    // Cairo's write callback. It only collects bytes, leaving the sink to Drain; an error returned
    // here puts the surface into an error state.
    static cairo_status_t Take(void* closure, const unsigned char* data, unsigned int length) {
        auto* self = static_cast<RegisterBook*>(closure);
        if (self->refused_) return CAIRO_STATUS_WRITE_ERROR;
        self->out_.append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    }

    // Not owned; it must stay valid for as long as rows are written.
    ByteSink& sink_;
    std::span<const RegisterColumn> columns_;
    std::string title_;
    std::string period_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    PangoFontMap* font_map_ = nullptr;
    PangoContext* pango_ = nullptr;
    PangoFontDescription* body_font_ = nullptr;
    PangoFontDescription* bold_font_ = nullptr;
    PangoFontDescription* heading_font_ = nullptr;
    std::vector<PangoLayout*> cells_;
    std::vector<PangoLayout*> titles_;
    PangoLayout* heading_ = nullptr;
    PangoLayout* line_ = nullptr;
    std::vector<double> x_;  // left edge of each column, then the table's right edge
    double table_top_ = 0;
    // Distance from the page's top to the bottom of the table so far.
    double y_ = 0;
    int page_ = 0;
    int rows_on_page_ = 0;
    std::string out_;  // what cairo wrote since the last hand-over
    bool refused_ = false;
};

}  // namespace

std::unique_ptr<RegisterWriter> NewRegisterBook(ByteSink& sink, const RegisterHeading& heading) {
    return std::make_unique<RegisterBook>(sink, heading);
}

}  // namespace kelvora
