#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/register_export_service.hpp"

namespace kelvora {

// HTTP side of the register exports: the document is streamed as it is made, and each export is one log
// line.
class RegisterExportHandlerImpl final : public RegisterExportHandler {
public:
    explicit RegisterExportHandlerImpl(const RegisterExportService& service) : service_(service) {}

    void ExportIncoming(HttpContext& c) override;
    void ExportOutgoing(HttpContext& c) override;

private:
    const RegisterExportService& service_;
};

}  // namespace kelvora
