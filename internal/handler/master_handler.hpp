/*
 * Declares the reference data endpoints, four operations for each of four kinds of record, as
 * overrides over one service reference. The methods take only the request context and return
 * nothing, so the answer travels through that context.
 */
#pragma once

#include "internal/handler/interfaces.hpp"
#include "internal/service/master_service.hpp"

namespace kelvora {

// HTTP side of the reference data: the plain resource answers, no log lines.
class MasterHandlerImpl final : public MasterHandler {
public:
    // The service is borrowed and must outlive the handler.
    explicit MasterHandlerImpl(const MasterService& service) : service_(service) {}

    void ListLabels(HttpContext& c) override;
    void CreateLabel(HttpContext& c) override;
    void UpdateLabel(HttpContext& c) override;
    void DeleteLabel(HttpContext& c) override;
    void ListPriorities(HttpContext& c) override;
    void CreatePriority(HttpContext& c) override;
    void UpdatePriority(HttpContext& c) override;
    void DeletePriority(HttpContext& c) override;
    void ListInstitutions(HttpContext& c) override;
    void CreateInstitution(HttpContext& c) override;
    void UpdateInstitution(HttpContext& c) override;
    void DeleteInstitution(HttpContext& c) override;
    void ListDispositionActions(HttpContext& c) override;
    void CreateDispositionAction(HttpContext& c) override;
    void UpdateDispositionAction(HttpContext& c) override;
    void DeleteDispositionAction(HttpContext& c) override;

private:
    // Being const, it allows only const service calls; with no other member, requests share
    // nothing else through the handler.
    const MasterService& service_;
};

}  // namespace kelvora
