#include "internal/processor/register_export_processor.hpp"

#include <functional>
#include <vector>

#include "internal/appcontext/context_info.hpp"
#include "internal/processor/list_filters.hpp"
#include "internal/processor/register_writer.hpp"

namespace kelvora {

namespace {

using ReadBatch = std::function<Result<std::vector<RegisterRow>>(const RegisterBatch&)>;

struct ExportRun {
    LetterKind Kind;
    ExportFormat Format;
    std::optional<Time> From;
    std::optional<Time> To;
    json::object Filters;  // as the log row keeps them
};

void Keep(json::object& filters, std::string_view key, const std::optional<std::string>& value) {
    if (value) filters[key] = *value;
}
void Keep(json::object& filters, std::string_view key, const std::optional<Time>& value) {
    if (value) filters[key] = FormatRfc3339(*value);
}
void Keep(json::object& filters, std::string_view key, const std::optional<Uuid>& value) {
    if (value) filters[key] = UuidText(*value);
}

// Reads and writes batch after batch until a short batch ends the register or the sink takes no more;
// the log row follows in either case, and after a failed read once letters went out.
Result<ExportOutcome> Run(const Context& ctx, const RegisterExportRepository& registers, std::int64_t limit,
                          ExportRun run, ByteSink& sink, const ReadBatch& read) {
    auto caller = CallerOf(ctx);
    if (!caller) return Fail(caller.error());
    const Uuid actor = (*caller)->UserID;
    const RegisterHeading heading{.Kind = run.Kind, .From = run.From, .To = run.To};
    auto writer = run.Format == ExportFormat::kCsv ? NewRegisterCsv(sink, heading) : NewRegisterBook(sink, heading);
    RegisterBatch batch{.From = run.From, .To = run.To, .After = std::nullopt, .Limit = limit};
    ExportOutcome outcome;
    std::optional<Error> failed;
    bool open = true;
    while (open) {
        auto rows = read(batch);
        if (!rows) {
            // A reader that went away cancels the request's statements: that ends the export, it is no
            // failure of it.
            if (!ctx.Cancelled()) failed = rows.error();
            break;
        }
        for (const RegisterRow& row : *rows) {
            open = writer->Row(row);
            if (!open) break;
            ++outcome.Rows;
        }
        if (!open) break;
        if (static_cast<std::int64_t>(rows->size()) < limit) {
            outcome.Complete = writer->End();
            break;
        }
        batch.After = ListKey{rows->back().CreatedAt, rows->back().ID};
        open = writer->Flush();
    }
    // A failure before any letter went out leaves nothing to record.
    if (failed && outcome.Rows == 0) return Fail(*failed);
    json::object details;
    details["format"] = run.Format == ExportFormat::kCsv ? "csv" : "pdf";
    details["filters"] = std::move(run.Filters);
    details["rows"] = outcome.Rows;
    details["complete"] = outcome.Complete;
    RegisterActivityLog log{.ID = {},
                            .Register = std::string(LetterKindName(run.Kind)),
                            .ActionType = std::string(kRegisterExported),
                            .ActorUserID = actor,
                            .Context = std::move(details),
                            .OccurredAt = kZeroTime};
    // Written also when the reader went away (its request's statements are being cancelled): what was
    // sent has left the register all the same.
    Status logged = registers.Log(Context::Background(), log);
    // The cancel of the request's last statement can reach the server late, on the pooled connection the
    // log row then takes, and stop that insert instead: it is written once more.
    if (!logged && logged.error().sqlstate() == "57014") logged = registers.Log(Context::Background(), log);
    if (!logged) return Fail(logged.error());
    if (failed) return Fail(*failed);
    return outcome;
}

}  // namespace

Result<ExportOutcome> RegisterExportProcessorImpl::ExportIncoming(const Context& ctx,
                                                                  const ExportIncomingLettersRequest& request,
                                                                  ByteSink& sink) const {
    const LetterListFilter filter = IncomingListFilter(request.Filter);
    ExportRun run{
        .Kind = LetterKind::kIncoming, .Format = request.Format, .From = request.From, .To = request.To, .Filters = {}};
    Keep(run.Filters, "status", filter.Status);
    Keep(run.Filters, "q", filter.Query);
    Keep(run.Filters, "due_before", filter.DueBefore);
    Keep(run.Filters, "due_after", filter.DueAfter);
    Keep(run.Filters, "from", request.From);
    Keep(run.Filters, "to", request.To);
    return Run(ctx, registers_, batch_, std::move(run), sink,
               [&](const RegisterBatch& batch) { return registers_.Incoming(ctx, filter, batch); });
}

Result<ExportOutcome> RegisterExportProcessorImpl::ExportOutgoing(const Context& ctx,
                                                                  const ExportOutgoingLettersRequest& request,
                                                                  ByteSink& sink) const {
    const OutgoingListFilter filter = OutgoingFilter(request.Filter);
    ExportRun run{
        .Kind = LetterKind::kOutgoing, .Format = request.Format, .From = request.From, .To = request.To, .Filters = {}};
    Keep(run.Filters, "status", filter.Status);
    Keep(run.Filters, "q", filter.Query);
    Keep(run.Filters, "department_id", filter.DepartmentID);
    Keep(run.Filters, "sent_after", filter.SentAfter);
    Keep(run.Filters, "sent_before", filter.SentBefore);
    Keep(run.Filters, "from", request.From);
    Keep(run.Filters, "to", request.To);
    return Run(ctx, registers_, batch_, std::move(run), sink,
               [&](const RegisterBatch& batch) { return registers_.Outgoing(ctx, filter, batch); });
}

}  // namespace kelvora
