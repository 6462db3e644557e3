/*
 * Declares one interface for four kinds of reference data and the implementation that serves it
 * from four repositories. The kinds are independent: a call reaches just the repository of its own
 * kind. Lists take nothing but the context, creates and updates answer with the record, and
 * deletes give a bare Status. The implementation keeps no copy of the data, so a repeated list
 * goes to the repository again.
 */
#pragma once

#include "internal/appcontext/context.hpp"
#include "internal/contract/master.hpp"
#include "internal/repository/disposition_action_repository.hpp"
#include "internal/repository/institution_repository.hpp"
#include "internal/repository/label_repository.hpp"
#include "internal/repository/priority_repository.hpp"
#include "internal/util/error.hpp"
#include "internal/util/uuid.hpp"

namespace kelvora {

// The reference data catalogue. Every error is the database's (or "record not found"), unwrapped.
class MasterService {
public:
    // Lets an implementation be destroyed through a pointer to this interface.
    virtual ~MasterService() = default;

    // There is no filter or paging argument: whatever the repository lists is converted and
    // returned.
    virtual Result<ListLabelsResponse> ListLabels(const Context& ctx) const = 0;
    // The answer is made from the record given to the repository, not from a second read.
    virtual Result<LabelResponse> CreateLabel(const Context& ctx, const CreateLabelRequest& req) const = 0;
    // The answer is the row read back after the write, so it also shows fields the request did not
    // carry; an error can therefore come from the read when the write has already succeeded.
    virtual Result<LabelResponse> UpdateLabel(const Context& ctx, const Uuid& id,
                                              const UpdateLabelRequest& req) const = 0;
    virtual Status DeleteLabel(const Context& ctx, const Uuid& id) const = 0;

    virtual Result<ListPrioritiesResponse> ListPriorities(const Context& ctx) const = 0;
    virtual Result<PriorityResponse> CreatePriority(const Context& ctx, const CreatePriorityRequest& req) const = 0;
    virtual Result<PriorityResponse> UpdatePriority(const Context& ctx, const Uuid& id,
                                                    const UpdatePriorityRequest& req) const = 0;
    virtual Status DeletePriority(const Context& ctx, const Uuid& id) const = 0;

    virtual Result<ListInstitutionsResponse> ListInstitutions(const Context& ctx) const = 0;
    virtual Result<InstitutionResponse> CreateInstitution(const Context& ctx,
                                                          const CreateInstitutionRequest& req) const = 0;
    virtual Result<InstitutionResponse> UpdateInstitution(const Context& ctx, const Uuid& id,
                                                          const UpdateInstitutionRequest& req) const = 0;
    virtual Status DeleteInstitution(const Context& ctx, const Uuid& id) const = 0;

    virtual Result<ListDispositionActionsResponse> ListDispositionActions(const Context& ctx) const = 0;
    // The flags may be left out: a new action is then active and asks for no note.
    virtual Result<DispositionActionResponse> CreateDispositionAction(
        const Context& ctx, const CreateDispositionActionRequest& req) const = 0;
    // Flags left out stay unset in the changes; the defaults of a create do not apply.
    virtual Result<DispositionActionResponse> UpdateDispositionAction(
        const Context& ctx, const Uuid& id, const UpdateDispositionActionRequest& req) const = 0;
    virtual Status DeleteDispositionAction(const Context& ctx, const Uuid& id) const = 0;
};

// Has no members but the repositories, and its operations are const, so concurrent calls meet only
// in what the repositories do.
class MasterServiceImpl final : public MasterService {
public:
    // Stores references and calls nothing, so building the service reads no data.
    MasterServiceImpl(const LabelRepository& labels, const PriorityRepository& priorities,
                      const InstitutionRepository& institutions, const DispositionActionRepository& actions)
        : labels_(labels), priorities_(priorities), institutions_(institutions), actions_(actions) {}

    Result<ListLabelsResponse> ListLabels(const Context& ctx) const override;
    Result<LabelResponse> CreateLabel(const Context& ctx, const CreateLabelRequest& req) const override;
    Result<LabelResponse> UpdateLabel(const Context& ctx, const Uuid& id, const UpdateLabelRequest& req) const override;
    Status DeleteLabel(const Context& ctx, const Uuid& id) const override;

    Result<ListPrioritiesResponse> ListPriorities(const Context& ctx) const override;
    Result<PriorityResponse> CreatePriority(const Context& ctx, const CreatePriorityRequest& req) const override;
    Result<PriorityResponse> UpdatePriority(const Context& ctx, const Uuid& id,
                                            const UpdatePriorityRequest& req) const override;
    Status DeletePriority(const Context& ctx, const Uuid& id) const override;

    Result<ListInstitutionsResponse> ListInstitutions(const Context& ctx) const override;
    Result<InstitutionResponse> CreateInstitution(const Context& ctx,
                                                  const CreateInstitutionRequest& req) const override;
    Result<InstitutionResponse> UpdateInstitution(const Context& ctx, const Uuid& id,
                                                  const UpdateInstitutionRequest& req) const override;
    Status DeleteInstitution(const Context& ctx, const Uuid& id) const override;

    Result<ListDispositionActionsResponse> ListDispositionActions(const Context& ctx) const override;
    Result<DispositionActionResponse> CreateDispositionAction(const Context& ctx,
                                                              const CreateDispositionActionRequest& req) const override;
    Result<DispositionActionResponse> UpdateDispositionAction(const Context& ctx, const Uuid& id,
                                                              const UpdateDispositionActionRequest& req) const override;
    Status DeleteDispositionAction(const Context& ctx, const Uuid& id) const override;

private:
    // None of the repositories is owned; all four must outlive the service. References cannot be
    // reseated, so a service is tied to them for its life.
    const LabelRepository& labels_;
    const PriorityRepository& priorities_;
    const InstitutionRepository& institutions_;
    const DispositionActionRepository& actions_;
};

}  // namespace kelvora
