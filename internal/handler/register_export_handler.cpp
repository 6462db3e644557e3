#include "internal/handler/register_export_handler.hpp"

#include <fmt/format.h>

#include <memory>

#include "internal/handler/letter_query.hpp"
#include "internal/http/http_context_info.hpp"
#include "internal/http/response.hpp"

namespace kelvora {

namespace {

constexpr std::string_view kFormats[] = {"csv", "pdf"};
// Made bytes the socket has not taken yet past which making waits: a slow reader holds back the reads
// from the database instead of filling memory.
constexpr std::size_t kHighWater = 256u << 10;

// The answer's body: the header goes with the first bytes, so a failure before them is still answered
// as usual.
class StreamSink final : public ByteSink {
public:
    explicit StreamSink(HttpContext& c) : c_(c) {}

    bool Write(std::string_view bytes) override {
        if (!stream_) stream_ = c_.StartStream();
        return stream_->Write(bytes) && stream_->WaitUnsentBelow(kHighWater);
    }
    ResponseStream* Stream() const { return stream_.get(); }

private:
    HttpContext& c_;
    std::shared_ptr<ResponseStream> stream_;
};

// "format", "from" and "to"; false once it has answered 400.
template <class Request>
bool ReadExportParams(HttpContext& c, Request& request) {
    auto format = letter_query::Choice(c, "format", kFormats, "csv");
    if (!format) return false;
    request.Format = *format == "pdf" ? ExportFormat::kPdf : ExportFormat::kCsv;
    return letter_query::TimeParam(c, "from", request.From) && letter_query::TimeParam(c, "to", request.To);
}

// Runs one export into the answer and ends it; the operation's name leads the log line.
template <class Run>
void Stream(HttpContext& c, std::string_view operation, LetterKind kind, ExportFormat format, const Run& run) {
    const std::string_view extension = format == ExportFormat::kCsv ? "csv" : "pdf";
    c.SetStaticHeader("Content-Type", format == ExportFormat::kCsv ? "text/csv; charset=utf-8" : "application/pdf");
    std::string day = FormatRfc3339(Now()).substr(0, 10);
    c.SetHeader("Content-Disposition",
                fmt::format("attachment; filename=\"{}-letters-{}.{}\"", LetterKindName(kind), day, extension));
    StreamSink sink(c);
    Result<ExportOutcome> outcome = run(sink);
    if (!outcome) {
        logger::FromContext(c).WithError(outcome.error()).Error(fmt::format("{} -> Failed to export", operation));
        if (sink.Stream() != nullptr) {
            sink.Stream()->Abort();  // the reader sees a cut body, never a whole-looking one
        } else {
            c.SetStaticHeader("Content-Type", "application/json");
            resource::OperationFailed(c, outcome.error());
        }
        return;
    }
    if (outcome->Complete && sink.Stream() != nullptr) sink.Stream()->End();
    logger::FromContext(c).Infof("{} -> Exported {} letters as {}{}", operation, outcome->Rows, extension,
                                 outcome->Complete ? "" : " (the reader went away)");
}

}  // namespace

void RegisterExportHandlerImpl::ExportIncoming(HttpContext& c) {
    ExportIncomingLettersRequest request;
    if (!ReadExportParams(c, request) || !letter_query::IncomingFilters(c, request.Filter)) return;
    Stream(c, "RegisterExportHandler::ExportIncoming", LetterKind::kIncoming, request.Format,
           [&](ByteSink& sink) { return service_.ExportIncoming(c.Ctx(), request, sink); });
}

void RegisterExportHandlerImpl::ExportOutgoing(HttpContext& c) {
    ExportOutgoingLettersRequest request;
    if (!ReadExportParams(c, request) || !letter_query::OutgoingFilters(c, request.Filter)) return;
    Stream(c, "RegisterExportHandler::ExportOutgoing", LetterKind::kOutgoing, request.Format,
           [&](ByteSink& sink) { return service_.ExportOutgoing(c.Ctx(), request, sink); });
}

}  // namespace kelvora
