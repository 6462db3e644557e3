#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/register_export.hpp"
#include "internal/repository/register_export_repository.hpp"
#include "internal/util/byte_sink.hpp"
#include "internal/util/error.hpp"

namespace kelvora {

// Action type of an export in register_activity_logs.
inline constexpr std::string_view kRegisterExported = "register.exported";

// The exports of both registers: the list's letters read a batch at a time and written into the sink as
// they come, then one log row with the filters and the number of rows. A failure before the first byte
// left leaves the sink untouched.
class RegisterExportProcessor {
public:
    virtual ~RegisterExportProcessor() = default;
    virtual Result<ExportOutcome> ExportIncoming(const Context& ctx, const ExportIncomingLettersRequest& request,
                                                 ByteSink& sink) const = 0;
    virtual Result<ExportOutcome> ExportOutgoing(const Context& ctx, const ExportOutgoingLettersRequest& request,
                                                 ByteSink& sink) const = 0;
};

class RegisterExportProcessorImpl final : public RegisterExportProcessor {
public:
    // batch: letters read per statement.
    explicit RegisterExportProcessorImpl(const RegisterExportRepository& registers, std::int64_t batch = 500)
        : registers_(registers), batch_(batch) {}

    Result<ExportOutcome> ExportIncoming(const Context& ctx, const ExportIncomingLettersRequest& request,
                                         ByteSink& sink) const override;
    Result<ExportOutcome> ExportOutgoing(const Context& ctx, const ExportOutgoingLettersRequest& request,
                                         ByteSink& sink) const override;

private:
    const RegisterExportRepository& registers_;
    std::int64_t batch_;
};

}  // namespace kelvora
