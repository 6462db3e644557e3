/*
 * Puts the two register exports behind an abstract interface, so that a caller can hold the
 * service without depending on how an export is produced; the implementation adds no checks or
 * state of its own and hands back the processor's outcome or error.
 */
#pragma once

#include "internal/processor/register_export_processor.hpp"

namespace kelvora {

// The register exports the handler calls; each is forwarded unchanged to the processor.
class RegisterExportService {
public:
    virtual ~RegisterExportService() = default;
    virtual Result<ExportOutcome> ExportIncoming(const Context& ctx, const ExportIncomingLettersRequest& request,
                                                 ByteSink& sink) const = 0;
    virtual Result<ExportOutcome> ExportOutgoing(const Context& ctx, const ExportOutgoingLettersRequest& request,
                                                 ByteSink& sink) const = 0;
};

class RegisterExportServiceImpl final : public RegisterExportService {
public:
    explicit RegisterExportServiceImpl(const RegisterExportProcessor& processor) : processor_(processor) {}

    Result<ExportOutcome> ExportIncoming(const Context& ctx, const ExportIncomingLettersRequest& request,
                                         ByteSink& sink) const override {
        return processor_.ExportIncoming(ctx, request, sink);
    }
    Result<ExportOutcome> ExportOutgoing(const Context& ctx, const ExportOutgoingLettersRequest& request,
                                         ByteSink& sink) const override {
        return processor_.ExportOutgoing(ctx, request, sink);
    }

private:
    // Held by reference and not owned, so the processor must outlive this service. The const
    // methods change nothing here; output goes through the caller's sink.
    const RegisterExportProcessor& processor_;
};

}  // namespace kelvora
